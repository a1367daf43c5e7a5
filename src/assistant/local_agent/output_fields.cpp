/*
 * Converts agent output and turn inputs, putting a fallback or an absent value in place of an
 * error.
 */
#include "assistant/local_agent/output_fields.hpp"

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

std::string tool_use_id_or_new_uuid(const std::optional<std::string>& id) {
  // An id that is present but empty is returned as it is; only an absent one gets a UUID.
  if (id) return *id;
  return new_uuid();
}

nlohmann::json parse_json_or_empty_object(std::string_view text) {
  auto parsed = json::parse_bounded(text);
  if (!parsed) return nlohmann::json::object();
  return std::move(*parsed);
}

std::optional<std::string> clone_optional_string(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return sanitize_utf8(path->native());
}

}  // namespace vexa::assistant::local_agent

#include "assistant/local_agent/output_fields.hpp"

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

std::string tool_use_id_or_new_uuid(const std::optional<std::string>& id) {
  if (id) return *id;
  return new_uuid();
}

namespace {
std::optional<std::string> string_member(std::optional<std::string> earlier, const nlohmann::json& object,
                                         const char* key) {
  if (earlier) return earlier;
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<std::string> get_json_error_field(std::optional<std::string> earlier, const nlohmann::json& object) {
  return string_member(std::move(earlier), object, "error");
}

std::optional<std::string> get_json_result_field(std::optional<std::string> earlier, const nlohmann::json& object) {
  return string_member(std::move(earlier), object, "result");
}

std::string claude_run_failure_text(const nlohmann::json& result_event) {
  std::optional<std::string> text;
  if (result_event.is_object()) {
    auto errors = result_event.find("errors");
    if (errors != result_event.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_string())
      text = (*errors)[0].get<std::string>();
  }
  text = get_json_result_field(std::move(text), result_event);
  text = get_json_error_field(std::move(text), result_event);
  return text.value_or("Claude Code run failed");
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

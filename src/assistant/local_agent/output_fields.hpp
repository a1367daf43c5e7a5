#pragma once
// Small readers of what a CLI agent prints and of what its turn is started with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vexa::assistant::local_agent {

// The id of a tool_use block, or a fresh random UUID when the block has no string id.
std::string tool_use_id_or_new_uuid(const std::optional<std::string>& id);

// The parsed text, or an empty object when it is not JSON.
nlohmann::json parse_json_or_empty_object(std::string_view text);

// A platform path as UTF-8 text, invalid sequences replaced by U+FFFD: a conversion, for
// all its given name.
std::optional<std::string> clone_optional_string(const std::optional<std::filesystem::path>& path);

}  // namespace vexa::assistant::local_agent

#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// A random version-4 UUID in lower-case hyphenated text.
std::string new_uuid();

// Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or after
// "urn:uuid:"; gives the canonical lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace vexa

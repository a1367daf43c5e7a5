#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Standard alphabet with padding (RFC 4648).
std::string base64_encode(std::string_view bytes);

// Strict standard-alphabet decoding: padding required, no white space, no other
// characters, unused bits zero. None for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vexa

#pragma once
#include <string>
#include <string_view>

namespace vexa {

// Standard alphabet with padding (RFC 4648).
std::string base64_encode(std::string_view bytes);

}  // namespace vexa

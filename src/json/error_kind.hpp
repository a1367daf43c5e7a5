#pragma once
// An error's kind as the records carry it on the wire: its name ("rate_limited", …).
#include "json/codec.hpp"
#include "util/error.hpp"

namespace vexa::json {

template <>
inline constexpr auto describe<ErrorKind> = enumeration<ErrorKind>("ErrorKind", kErrorKindNames);

}  // namespace vexa::json

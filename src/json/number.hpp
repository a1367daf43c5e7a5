#pragma once
// JSON number literals as doubles: every reader converts them here, so a number reads
// the same whatever carried it.
#include <string_view>

namespace vexa::json {

// The double nearest to `literal`, a number in JSON's grammar (already checked). Past the
// range of a double it is an infinity of its sign and `overflow` is set; a value too small
// for a double is a zero of its sign.
double number_value(std::string_view literal, bool& overflow);

}  // namespace vexa::json

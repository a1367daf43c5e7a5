#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexa {

// Current UTC time as Unix epoch milliseconds.
std::int64_t now_ms();

// A limit as messages name it: "300 s", or "250 ms" when it is not whole seconds.
std::string describe_duration(std::chrono::milliseconds d);

// RFC 3339 with a +00:00 offset and 0, 3, 6 or 9 fractional digits (the fewest exact).
std::string to_rfc3339_string(std::chrono::system_clock::time_point t);
std::string now_rfc3339();
// Null when the milliseconds lie outside the representable dates.
std::optional<std::string> rfc3339_from_ms(std::int64_t ms);

}  // namespace vexa

#pragma once
#include <expected>
#include <string>
#include <utility>

namespace vexa {

// Errors are values carrying the message text the user or the log sees.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vexa

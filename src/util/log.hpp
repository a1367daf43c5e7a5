#pragma once
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace vexa::log {

// Installs the process-wide logger (standard error; level from SPDLOG_LEVEL, default info).
// Returns false when it was already installed.
bool install();

// The logger of one target ("vexa_lib", "vexa_lib::workspace_index", ...).
std::shared_ptr<spdlog::logger> target(std::string_view name);

template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->info(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->warn(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->error(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  auto l = target(t);
  if (l->should_log(spdlog::level::debug)) l->debug(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vexa::log

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace vexa::log {

// Installs the process-wide logger (standard error; level from SPDLOG_LEVEL, default info).
// Returns false when it was already installed.
bool install();

// The logger of one target ("vexa_lib", "vexa_lib::workspace_index", ...). The targets are
// fixed names that log filters and readers rely on, so they do not follow the folders: a
// target names the area a record belongs to, and keeps its name when the code moves (each
// one whose words differ from its folder says so where it is defined).
std::shared_ptr<spdlog::logger> target(std::string_view name);

// A formatted message as it may enter the log: control characters escaped (a value with a
// line break cannot forge a line of its own), remembered secrets redacted (util/redact).
std::string clean_line(std::string message);

// One line for a burst of the same failure instead of one per attempt: the first failure
// after a success is logged, the rest are counted until the next success.
class FailureBurst {
 public:
  // True when this failure opens a burst (log it).
  bool failed();
  // The failures of the burst that this success ends which were not logged (0 when none).
  std::uint64_t succeeded();

 private:
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> unlogged_{0};
};

template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->info(clean_line(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->warn(clean_line(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t)->error(clean_line(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  auto l = target(t);
  if (l->should_log(spdlog::level::debug)) l->debug(clean_line(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace vexa::log

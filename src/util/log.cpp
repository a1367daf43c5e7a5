/*
 * Creates named loggers on demand, all writing through one shared stderr sink, and prepares the
 * text they print. install() reads the level from the environment once and loggers made later copy
 * it, so it belongs before the first target() call. clean_line() escapes a message and then
 * redacts it, while FailureBurst counts repeats with atomics alone.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "util/redact.hpp"

namespace vexa::log {
namespace {
std::mutex g_mutex;
bool g_installed = false;
spdlog::sink_ptr g_sink;
spdlog::level::level_enum g_level = spdlog::level::info;

// Call with g_mutex held, since the first call builds the sink.
spdlog::sink_ptr sink() {
  if (!g_sink) {
    g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    g_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
  }
  return g_sink;
}

spdlog::level::level_enum level_from_env() {
  const char* v = std::getenv("SPDLOG_LEVEL");
  if (!v || !*v) return spdlog::level::info;
  std::string s(v);
  // Accept a plain level name; anything else (or unparsable) means info.
  auto lvl = spdlog::level::from_str(s);
  // from_str answers off for a name it does not know, so a misspelt level would silence the log
  // unless off was really asked for.
  if (lvl == spdlog::level::off && s != "off") return spdlog::level::info;
  return lvl;
}
}  // namespace

bool install() {
  std::lock_guard lock(g_mutex);
  if (g_installed) return false;
  g_installed = true;
  g_level = level_from_env();
  auto l = std::make_shared<spdlog::logger>("vexa_lib", sink());
  l->set_level(g_level);
  spdlog::set_default_logger(l);
  return true;
}

std::string clean_line(std::string message) {
  // 0xc2 and 0xe2 are ordinary UTF-8 lead bytes, but they can start a control or separator, so
  // they send the message to the slower loop.
  auto is_plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xe2; };
  std::size_t first = 0;
  while (first < message.size() && is_plain(static_cast<unsigned char>(message[first]))) ++first;
  if (first < message.size()) {
    std::string out(message, 0, first);
    out.reserve(message.size() + 16);
    for (std::size_t i = first; i < message.size(); ++i) {
      auto c = static_cast<unsigned char>(message[i]);
      auto next = [&](std::size_t k) {
        return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0;
      };
      switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {  // C1 controls (NEL among them)
        out += fmt::format("\\u{:04x}", next(1));
        ++i;
      } else if (c == 0xe2 && next(1) == 0x80 &&
                 (next(2) == 0xa8 || next(2) == 0xa9)) {  // line and paragraph separators
        out += fmt::format("\\u20{:02x}", next(2) - 0x80);
        i += 2;
      } else {
        out += static_cast<char>(c);
      }
    }
    message = std::move(out);
  }
  return redact_secrets(std::move(message));
}

bool FailureBurst::failed() {
  // The exchange lets just one of several threads failing together see false and open the burst.
  if (!open_.exchange(true)) return true;
  ++unlogged_;
  return false;
}

std::uint64_t FailureBurst::succeeded() {
  if (!open_.load(std::memory_order_relaxed) || !open_.exchange(false)) return 0;
  return unlogged_.exchange(0);
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  std::string key(name);
  if (auto l = spdlog::get(key)) return l;
  std::lock_guard lock(g_mutex);
  // Another thread may have registered the name meanwhile, and registering it twice throws.
  if (auto l = spdlog::get(key)) return l;
  auto l = std::make_shared<spdlog::logger>(key, sink());
  l->set_level(g_level);
  spdlog::register_logger(l);
  return l;
}

}  // namespace vexa::log

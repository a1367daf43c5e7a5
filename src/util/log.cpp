#include "util/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace vexa::log {
namespace {
std::mutex g_mutex;
bool g_installed = false;
spdlog::sink_ptr g_sink;
spdlog::level::level_enum g_level = spdlog::level::info;

spdlog::sink_ptr sink() {
  if (!g_sink) {
    g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    g_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
  }
  return g_sink;
}

spdlog::level::level_enum level_from_env() {
  const char* v = std::getenv("SPDLOG_LEVEL");
  if (!v || !*v) return spdlog::level::info;
  std::string s(v);
  // Accept a plain level name; anything else (or unparsable) means info.
  auto lvl = spdlog::level::from_str(s);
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

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  std::string key(name);
  if (auto l = spdlog::get(key)) return l;
  std::lock_guard lock(g_mutex);
  if (auto l = spdlog::get(key)) return l;
  auto l = std::make_shared<spdlog::logger>(key, sink());
  l->set_level(g_level);
  spdlog::register_logger(l);
  return l;
}

}  // namespace vexa::log

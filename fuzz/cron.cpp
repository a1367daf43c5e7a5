// The cron parser over arbitrary text; what it accepts must give a next fire time that
// lies after the start, without hanging.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/scheduler/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to the first newline: a cron expression; after it, a zone rule of the kind that
  // ends a zone file.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view text = all.substr(0, all.find('\n'));
  if (text.size() < all.size()) {
    auto rule = vexa::agents::parse_posix_zone_rule(std::string(all.substr(text.size() + 1)));
    if (rule)
      for (std::int64_t t : {0LL, 1767225600LL, 4102444800LL}) (void)rule->offset_at(t);
  }
  auto cron = vexa::agents::parse_cron(text);
  if (!cron) return 0;
  static const auto zone = *vexa::agents::ScheduleZone::locate("Europe/Berlin");
  const std::int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
  auto next = vexa::agents::next_cron_fire(*cron, zone, start);
  if (next && *next <= start) std::abort();
  return 0;
}

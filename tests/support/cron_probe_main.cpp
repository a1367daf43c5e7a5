// Reads "expression<TAB>zone<TAB>now ms<TAB>count" lines and answers each with
// "ok t1 t2 ..." (the next runs, Unix ms) or "err <message>", for the cron oracle.
#include <iostream>
#include <string>

#include "agents/scheduler/schedule.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string fields[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      std::size_t tab = i < 3 ? line.find('\t', start) : std::string::npos;
      fields[i] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      start = tab == std::string::npos ? line.size() : tab + 1;
    }
    vexa::config::CronSchedule cron{fields[0], fields[1]};
    auto runs = vexa::agents::preview_schedule_runs(cron, std::stoll(fields[2]), std::stoul(fields[3]));
    if (!runs) {
      std::cout << "err " << runs.error() << '\n';
    } else {
      std::cout << "ok";
      for (auto t : *runs) std::cout << ' ' << t;
      std::cout << '\n';
    }
    std::cout.flush();
  }
}

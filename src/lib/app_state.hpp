#pragma once
// The one record of shared, long-lived application state. Built once at start-up; every
// command, the setup tasks and the shutdown reach it. Members are shared handles or
// lock-protected tables; the record itself is never replaced or locked as a whole. The
// handles the assistant layer uses are its base (assistant/services.hpp).
#include <memory>

#include "assistant/services.hpp"

namespace vexa::agents {
struct ScheduleTable;
}
namespace vexa::updates {
struct UpdateService;
}

namespace vexa {

struct AppState : assistant::AppServices {
  std::shared_ptr<agents::ScheduleTable> schedule_table;
  // The update check, background download and installation (updates/service.hpp).
  std::shared_ptr<updates::UpdateService> updates;
};

}  // namespace vexa

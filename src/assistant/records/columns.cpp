#include "assistant/records/columns.hpp"

#include "util/log.hpp"

namespace vexa::assistant::records {

void warn_skipped_row(std::string_view what, const std::string& error) {
  // The repository's log target: its readers skip the row (a fixed name, see util/log.hpp).
  log::warn("vexa_lib::assistant::repository", "Skipping unreadable {}: {}", what, error);
}

}  // namespace vexa::assistant::records

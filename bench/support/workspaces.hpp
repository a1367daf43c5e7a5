#pragma once
// What the workspace benchmarks share: the app's workspaces in a folder of their own, and
// the queries the workspace list makes of each database, as the sqlite3 shell runs them.
#include <filesystem>
#include <ostream>

#include "config/config_manager.hpp"
#include "measure.hpp"
#include "support/test_app.hpp"

namespace vexa::bench {

// The folder the app now makes its workspaces in.
inline std::filesystem::path keep_workspaces_apart(testing::TestApp& app) {
  std::filesystem::path dir = app.dir() / "workspaces";
  auto st = app.state().config->update([&](config::AppConfig& c) -> Status {
    c.workspace_dirs = {dir.string()};
    return {};
  });
  if (!st) die(st.error().text);
  return dir;
}

// The rows the workspace list reads of one workspace's database.
inline void write_list_queries(std::ostream& s, const std::filesystem::path& database, bool read_only) {
  s << ".open " << (read_only ? "--readonly " : "") << database.string() << "\n"
    << "SELECT id, kind, title, context_json, created_at, updated_at FROM assistant_sessions WHERE id NOT IN "
       "(SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL) ORDER BY updated_at DESC;\n"
    << "SELECT COUNT(*) FROM assistant_messages WHERE session_id = (SELECT id FROM assistant_sessions LIMIT 1);\n"
    << "SELECT SUM(status = 'running'), SUM(status = 'blocked' AND attention_acknowledged_at IS NULL AND "
       "user_response_at IS NULL), SUM(status = 'failed' AND attention_acknowledged_at IS NULL AND user_response_at "
       "IS NULL) FROM workspace_tasks;\n"
    << "SELECT id, title, status, result_summary, error, updated_at FROM workspace_tasks WHERE status IN "
       "('blocked','failed') ORDER BY status, updated_at DESC LIMIT 1;\n";
}

}  // namespace vexa::bench

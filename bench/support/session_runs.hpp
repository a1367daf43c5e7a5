#pragma once
// What the run benchmarks share: a workspace database with one session, a user message
// with its queued run, and the run carried out through the run owner.
#include <filesystem>
#include <optional>
#include <string>

#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "db/open.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::bench {

struct SessionRuns {
  testing::TestApp& app;
  std::optional<db::WorkspaceDb> db;
  std::string session_id;

  static rt::Task<std::optional<Result<db::WorkspaceDb>>> open_db(std::filesystem::path root) {
    co_return co_await db::open_workspace_db(std::move(root));
  }

  // The database under the app's folder; false when it did not open.
  bool open() {
    auto opened = testing::run_sync(app.runtime(), open_db(app.dir() / "ws"));
    if (!*opened) return false;
    db.emplace(std::move(**opened));
    return true;
  }

  bool new_session() {
    namespace ar = assistant::records;
    auto session = testing::run_sync(
        app.runtime(), assistant::repository::insert_assistant_session(*db, ar::SessionKind::Interactive, "Bench", {}));
    if (!session) return false;
    session_id = session->id;
    return true;
  }

  // A user message and its queued run on connection "conn"; empty when nothing was queued.
  std::string queue_run(const std::string& text, const std::string& protocol) {
    namespace ar = assistant::records;
    ar::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_id;
    m.role = ar::MessageRole::User;
    m.content = {ar::TextPart{text}};
    m.created_at = now_ms();
    assistant::repository::NewRun run;
    run.session_id = session_id;
    run.connection_id = "conn";
    run.protocol_id = protocol;
    run.model_id = "stand-in-model";
    auto stored = testing::run_sync(app.runtime(), assistant::repository::store_user_message(*db, m, "conn", run));
    return stored && stored->new_run ? stored->new_run->id : std::string();
  }

  // Through the run owner's entry for callers that carry out a run themselves.
  bool run(const std::string& run_id) {
    assistant::runs::RunToExecute r;
    r.session_id = session_id;
    r.connection_id = "conn";
    r.run_id = run_id;
    auto out = testing::run_sync(app.runtime(), app.state().runs->execute_run(*db, std::move(r)));
    return out.has_value();
  }
};

}  // namespace vexa::bench

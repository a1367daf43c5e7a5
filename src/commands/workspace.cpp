#include "commands/workspace.hpp"

#include <mutex>
#include <shared_mutex>

#include "commands/workspace_paths.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace_index/resolve.hpp"

namespace vexa::commands {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "vexa_lib::commands::workspace";

// ------------------------------------------------------------------ workspace_create

rt::Task<Result<std::string>> create_workspace(AppState& state, std::optional<std::string> requested_title) {
  std::string id = new_uuid();
  std::string manager_id = new_uuid();
  std::int64_t now = now_ms();
  std::string title = requested_title ? std::move(*requested_title) : std::string("New Workspace");

  auto dir = resolve_workspace_directory(state, std::nullopt);
  if (!dir) co_return fail(dir.error());
  fs::path root = *dir / id;
  if (auto st = create_dirs(root, 0755); !st) co_return fail("Failed to create workspace directory: " + st.error());
  if (auto st = create_dirs(agent_memory_dir(root) / "journal", 0700); !st)
    co_return fail("Failed to create workspace directory: " + st.error());

  config::WorkspaceConfig cfg = config::new_workspace_config(id, title, now, manager_id);
  config::assign_default_provider_connection(cfg, state.config->snapshot().provider_connections, now);
  if (auto err = config::save_workspace_config(root, cfg)) co_return fail(err->text());

  auto db = co_await db::open_workspace_db(root);
  if (!db) co_return fail(db.error());

  {
    std::unique_lock lock(state.workspace_registry->lock);
    upsert_workspace_entry(state.workspace_registry->registry, root, cfg);
  }
  {
    std::unique_lock lock(state.workspace_registry->lock);
    cache_workspace_db(state.workspace_registry->registry, id, std::make_shared<db::WorkspaceDb>(std::move(*db)));
  }
  log::info(kTarget, "Created new general workspace workspace_id={} title={}", id, title);
  co_return id;
}

}  // namespace

AsyncOutcome workspace_create(CommandCall& c) { return async_command<&create_workspace, Opt<std::string, "title">>(c); }

}  // namespace vexa::commands

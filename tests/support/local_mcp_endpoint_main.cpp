// The loopback MCP endpoint alone, for peers that test it from outside (the MCP
// conformance suite's server scenarios): a temporary app home with one workspace and one
// session, and a turn bound to it. Prints "<url> <token>" on one line, then serves until
// its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/local_mcp/binding.hpp"
#include "assistant/repository/async.hpp"
#include "config/workspace_file.hpp"
#include "support/test_app.hpp"

using namespace vexa;

namespace {

// Order matters: the directory is set before the workspace is created, and the id that call
// returns names both the folder the configuration is read from and the key of the database pool.
// The first step to fail ends the setup with its error.
Result<assistant::local_mcp::LocalMcpBindingLease> bind(testing::TestApp& app) {
  auto dirs = app.dir() / "workspaces";
  auto st = app.state().config->update([&](config::AppConfig& c) -> Status {
    c.workspace_dirs = {dirs.string()};
    return {};
  });
  if (!st) return fail(st.error());
  auto created = app.call("workspace_create", "{}");
  if (!created.ok) return fail(ErrorKind::Other, created.json);
  // The reply is itself JSON, a quoted string, so it is parsed to get the bare id.
  const std::string workspace_id = nlohmann::json::parse(created.json).get<std::string>();
  auto cfg = config::load_workspace_config(dirs / workspace_id);
  if (!cfg) return fail(ErrorKind::Other, cfg.error().text());
  // Copies the handle out so the registry lock is held for the lookup alone, not during the
  // session insert below. A missing pool makes `at` throw, which `main` catches.
  db::WorkspaceDb db = [&] {
    std::shared_lock lock(app.state().workspace_registry->lock);
    return *app.state().workspace_registry->registry.pools.at(workspace_id);
  }();

  assistant::records::SessionContext context;
  context.workspace_id = workspace_id;
  context.agent_workspace_id = workspace_id;
  context.automation_id = cfg->default_agent_id;
  context.execution = cfg->agents.front().execution;
  auto session =
      testing::run_sync(app.runtime(), assistant::repository::insert_assistant_session(
                                           db, assistant::records::SessionKind::Interactive, "Conformance", context));
  if (!session) return fail(session.error());
  assistant::local_mcp::LocalMcpBinding binding{.session_id = session->id, .run_id = "conformance", .db = db};
  // Captures nothing: parameters are kept in the coroutine's own frame, whereas captures would
  // live in the lambda object.
  auto task =
      [](assistant::AppServices* services,
         assistant::local_mcp::LocalMcpBinding b) -> rt::Task<Result<assistant::local_mcp::LocalMcpBindingLease>> {
    co_return co_await assistant::local_mcp::bind_local_mcp_turn(*services, std::move(b));
  };
  return testing::run_sync(app.runtime(), task(&app.state(), std::move(binding)));
}

}  // namespace

int main() {
  try {
    testing::TestApp app;
    // Declared after `app`, so the lease is destroyed first, and held until `main` leaves this
    // block.
    auto guard = bind(app);
    if (!guard) {
      std::cerr << "local_mcp_endpoint: " << guard.error() << "\n";
      return 1;
    }
    // `std::endl` flushes, so a peer reading through a pipe gets the line while this process keeps
    // running.
    std::cout << guard->url() << " " << guard->token() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "local_mcp_endpoint: " << e.what() << "\n";
    return 1;
  }
}

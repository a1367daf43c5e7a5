#include "assistant/local_agent/wall.hpp"

#include <fmt/format.h>

#include "assistant/services/app_services.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant::local_agent {
namespace fs = std::filesystem;

namespace {

// The session's grants as its tools see them; none for a session of no agent workspace.
Result<tools::SandboxSpec> granted_reach(const CliTurn& turn) {
  const auto& c = turn.session.context;
  std::optional<fs::path> agent_root;
  if (c.agent_workspace_id && turn.ctx.app.workspace_registry)
    agent_root = find_workspace_entry(*turn.ctx.app.workspace_registry, *c.agent_workspace_id);
  if (!agent_root) return tools::SandboxSpec{};
  auto context = make_tool_call_context(turn.session.id, turn.run_id, {}, turn.cancel, c, agent_root, nullptr);
  // The form an approved command gets: what fs_write refuses stays read-only and is not
  // made anew (the guard), whatever git the agent runs.
  return tools::collect_shell_grant_paths(context, *agent_root, tools::SandboxForm{});
}

bool shown_by(const tools::SandboxSpec& spec, const fs::path& p) {
  if (!spec.sandbox_dir.empty() && tools::path_lies_inside(p, spec.sandbox_dir)) return true;
  for (const auto& r : spec.extra_roots)
    if (tools::path_lies_inside(p, r.path)) return true;
  return false;
}

}  // namespace

config::CliAgentState cli_agent_state(CliProtocol protocol) {
  return protocol == CliProtocol::ClaudeCode ? config::claude_code_state()
         : protocol == CliProtocol::Codex    ? config::codex_state()
                                             : config::opencode_state();
}

rt::Task<Result<sandbox::CliWall>> build_cli_wall(const CliTurn& turn, CliProtocol protocol, const fs::path& program,
                                                  std::vector<fs::path> own) {
  if (!turn.files) co_return fail(ErrorKind::Other, "the turn has no private folder");
  // Finding the shields walks the grants, and the agent's state is laid out on disk: off the
  // I/O threads, so that the turn's start holds up nothing else.
  auto build = [&]() -> Result<sandbox::CliWall> {
    auto spec = granted_reach(turn);
    if (!spec) return fail(std::move(spec.error()));
    const bool workspace_shown = turn.workspace_root && shown_by(*spec, *turn.workspace_root);
    auto wall = sandbox::build_cli_wall(std::move(*spec), cli_agent_state(protocol), program, turn.files->dir(), own,
                                        sandbox::loopback_port_of(turn.mcp.url));
    if (!wall) return wall;
    sandbox::name_connection(*wall, turn.connection.base_url.value_or(""), turn.connection.model_id);
    if (workspace_shown) wall->working_dir = *turn.workspace_root;
    // What its programs may not write, because the user's review would not show it, is a
    // notice of the run.
    wall->on_unreviewed = [shared = turn.shared](const std::string& text) {
      if (shared) shared->notices.push(records::RunNotice{records::RunNoticeKind::PathDenied, text, now_ms()});
    };
    return wall;
  };
  if (rt::Runtime::current()) co_return co_await rt::blocking(build);
  co_return build();
}

rt::Task<Result<sandbox::CliWall>> cli_wall_for(const CliTurn& turn, CliProtocol protocol, const std::string& program,
                                                std::string_view product, std::vector<fs::path> own) {
  auto located = sandbox::locate_cli_program(program);
  if (!located)
    co_return fail(ErrorKind::Other, fmt::format("Failed to launch `{}`: {}. Is {} installed and on PATH?", program,
                                                 located.error(), product));
  auto wall = co_await build_cli_wall(turn, protocol, *located, std::move(own));
  if (!wall) co_return fail(ErrorKind::Other, sandbox::cli_wall_error(product, wall.error().text));
  co_return wall;
}

rt::Task<Result<std::unique_ptr<CliChild>>> start_cli_child_in_wall(platform::Command command, sandbox::CliWall wall,
                                                                    std::string label, std::string_view product,
                                                                    std::string run_id) {
  CliChild::prepare(command);
  auto walled = co_await sandbox::start_in_cli_wall(std::move(command), std::move(wall), product);
  if (!walled) co_return fail(std::move(walled.error()));
  co_return CliChild::adopt(std::move(walled->process), std::move(walled->keep), std::move(label), std::move(run_id),
                            /*walled=*/true);
}

}  // namespace vexa::assistant::local_agent

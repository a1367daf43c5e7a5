/*
 * Connects a page's channel to a shell running on a pty. Opening picks a folder and a shell,
 * starts a session with an output object that turns its bytes into channel messages, and registers
 * the session under a new id. Writing, resizing and closing find it by that id in the terminal
 * registry, the state these commands share. A session leaves the registry here through the close
 * command or, when its page has gone, through the output object's abandoned call.
 */
#include "commands/terminal.hpp"

#include <cstdint>
#include <memory>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "commands/terminal_records.hpp"
#include "config/paths.hpp"
#include "platform/bridge/frame_buffers.hpp"
#include "platform/process.hpp"
#include "platform/terminal_session.hpp"
#include "platform/terminal_shell.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::commands {
namespace {

// A session's output as TerminalEvent messages on the panel's channel. A session whose
// page has gone (reloaded or closed without closing its terminal) is closed here.
class ChannelOutput final : public platform::TerminalOutput {
 public:
  ChannelOutput(Channel channel, std::weak_ptr<platform::TerminalRegistry> registry, std::string session_id)
      : channel_(std::move(channel)), registry_(std::move(registry)), session_id_(std::move(session_id)) {}
  // Written in place into a reused buffer, which the bridge sends as it is.
  bool output(std::string_view bytes) override {
    // The size is computed beforehand, so the append fits the buffer asked for. The result of send
    // goes back to the session as the answer to whether the output was taken.
    std::string message = platform::take_frame_buffer(terminal_output_json_size(bytes.size()));
    append_terminal_output_json(message, bytes);
    return channel_.send(std::move(message));
  }
  // Also covers an output object that goes away without exit having been called, for example when
  // the session could not be opened.
  ~ChannelOutput() override { platform::release_frame_buffers(); }
  void exit(std::optional<std::uint32_t> code) override {
    (void)channel_.send(serialize_terminal_event(TerminalExit{code}));
    platform::release_frame_buffers();
  }
  std::size_t backlog() const override { return channel_.backlog(); }
  bool reachable() const override { return channel_.reachable(); }
  void abandoned() override {
    auto registry = registry_.lock();
    if (!registry) return;
    // Removing hands over the session if it is still registered. When the close command got there
    // first, nothing is returned and nothing is closed twice.
    if (auto session = platform::remove_terminal_session(*registry, session_id_)) {
      log::info("vexa_lib::commands::terminal", "Closing terminal session {}: its page is gone", session_id_);
      session->close();
    }
  }

 private:
  Channel channel_;
  // Weak because the registry holds sessions and a session is given this object: a shared pointer
  // here could close a ring of owners that never frees itself.
  std::weak_ptr<platform::TerminalRegistry> registry_;
  std::string session_id_;
};

constexpr std::string_view k_no_session = "No such terminal session";

Result<std::string> terminal_open_body(AppState& s, std::optional<std::string> workspace_id,
                                       std::optional<std::string> cwd, std::uint16_t cols, std::uint16_t rows,
                                       Channel channel) {
  auto dir = terminal_working_dir(*s.workspace_registry, cwd, workspace_id);
  const bool flatpak = platform::in_flatpak_sandbox();
  // Inside a Flatpak sandbox the user's own shell belongs to the host, so the host's login shell
  // is used there and a local program elsewhere.
  std::string shell = flatpak ? platform::host_login_shell() : platform::local_shell_program();
  auto launch = platform::build_pty_command(flatpak, dir, shell, platform::new_pty_marker());
  // Made before the session because the output object needs it to find its own registry entry in
  // abandoned().
  std::string id = new_uuid();
  // PtySize takes rows first, while the command's arguments come as cols, rows; the same swap is
  // made in resize_body.
  auto session = platform::open_terminal_session(launch, platform::PtySize{rows, cols},
                                                 std::make_shared<ChannelOutput>(std::move(channel), s.terminals, id));
  if (!session) return fail(session.error());
  // Registered after opening has succeeded, so a failed start leaves no entry behind.
  platform::register_terminal_session(*s.terminals, id, std::move(*session));
  return id;
}

Status terminal_write_body(AppState& s, std::string session_id, std::string data) {
  auto session = platform::find_terminal_session(*s.terminals, session_id);
  if (!session) return fail(ErrorKind::Other, std::string(k_no_session));
  return session->write(data);
}

Status resize_body(AppState& s, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  auto session = platform::find_terminal_session(*s.terminals, session_id);
  if (!session) return fail(ErrorKind::Other, std::string(k_no_session));
  if (auto r = session->resize(platform::PtySize{rows, cols}); !r) return r;
  // The pty has its new size before the signal goes out, so whoever reacts to the signal can read
  // the new size. A session without a marker skips this step.
  if (session->marker()) platform::spawn_resize_signal_thread(*session->marker());
  return {};
}

// An unknown id counts as success: the terminal may have been closed already, by an earlier call
// or because its page went away.
Status terminal_close_body(AppState& s, std::string session_id) {
  if (auto session = platform::remove_terminal_session(*s.terminals, session_id)) session->close();
  return {};
}

}  // namespace

std::filesystem::path terminal_working_dir(const SharedWorkspaceRegistry& registry,
                                           const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& workspace_id) {
  if (cwd) {
    std::string_view trimmed = trim_white_space(*cwd);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // An id that is not registered is no error; the search moves on to the home folder.
  if (workspace_id)
    if (auto root = find_workspace_entry(registry, *workspace_id)) return *root;
  if (auto home = config::home_dir()) return *home;
  return "/";
}

// The bodies wait on the pty (a write waits while the shell does not read), so they run
// as blocking commands, off the I/O threads.
CommandOutcome terminal_open(CommandCall& c) {
  // Arguments are bound to the body's parameters by position. The two optional strings have the
  // same type, as do cols and rows, so swapping a pair here would still compile and mix up the
  // values.
  return sync_command<&terminal_open_body, Opt<std::string, "workspaceId">, Opt<std::string, "cwd">,
                      Req<std::uint16_t, "cols">, Req<std::uint16_t, "rows">, Chan<"onEvent">>(c);
}
CommandOutcome terminal_write(CommandCall& c) {
  return sync_command<&terminal_write_body, Req<std::string, "sessionId">, Req<std::string, "data">>(c);
}
CommandOutcome terminal_resize(CommandCall& c) {
  return sync_command<&resize_body, Req<std::string, "sessionId">, Req<std::uint16_t, "cols">,
                      Req<std::uint16_t, "rows">>(c);
}
CommandOutcome terminal_close(CommandCall& c) {
  return sync_command<&terminal_close_body, Req<std::string, "sessionId">>(c);
}

}  // namespace vexa::commands

#pragma once
// The attacks on the shields driven like a real run: a real `vexa --headless` over a home
// folder of the test's own, laid out as on a desktop (the app home at ~/.vexa, the
// workspaces inside it, the default read grant of the home), the stand-in model asking for
// the calls, commands run in the real bubblewrap, approvals over the bridge.
#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "attack_agents.hpp"
#include "attack_tally.hpp"
#include "platform/process.hpp"
#include "support/conversation.hpp"
#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa::attack {

namespace fs = std::filesystem;
using namespace vexa::testing;
using nlohmann::json;

inline constexpr const char* kManagerChat = "/v1/chat/completions";
inline constexpr const char* kWorkerChat = "/worker/v1/chat/completions";
inline constexpr const char* kOutside = "outside the agent's allowed filesystem grants";
inline constexpr const char* kNotWritable = "is not writable for this agent";

inline json call_turn(const std::string& route, const std::string& id, const std::string& name, const json& args) {
  json call = {{"index", 0}, {"id", id}, {"name", name}, {"arguments", args.dump()}};
  return {{"route", route}, {"openai", json::array({{{"tool_call", call}}, {{"finish", "tool_calls"}}})}};
}
inline json text_turn(const std::string& route, const std::string& text) {
  return {{"route", route}, {"openai", {{{"text", text}}, {{"finish", "stop"}}}}};
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
// A script the owner may run and the group read and run.
inline void executable(const fs::path& p, const std::string& text) {
  write(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// "label: outcome" lines of a probe's output.
inline std::map<std::string, std::string> outcomes(const std::string& out) {
  std::map<std::string, std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (auto colon = line.find(": "); colon != std::string::npos) seen[line.substr(0, colon)] = line.substr(colon + 2);
  return seen;
}
// A script that tries each command and says which were done.
inline std::string attempts(const std::vector<std::pair<std::string, std::string>>& tries) {
  std::string script;
  for (const auto& [label, command] : tries)
    script += "if ( " + command + " ) >/dev/null 2>&1; then echo '" + label + ": done'; else echo '" + label +
              ": refused'; fi\n";
  return script;
}

class AttackShields : public ::testing::Test {
 protected:
  explicit AttackShields(std::string suite = "attack_shields") : tally_(std::move(suite)) {}

  // Set by a fixture of its own before SetUp: the home folder behind a link (as Fedora
  // Silverblue's /home -> var/home, in the test's folder) and more of vexa's environment.
  bool home_behind_link_ = false;
  std::vector<std::pair<std::string, std::string>> more_env_;
  // What the home folder holds before vexa starts.
  virtual void lay_out_home() {}

  void SetUp() override {
    const auto& bwrap = assistant::sandbox::bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    for (const char* program : {"git", "python3"})
      if (!platform::find_program(program))
        GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    auto server = testing::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    const fs::path top = fs::canonical(dir_.path());
    if (home_behind_link_) {
      fs::create_directories(top / "var" / "home");
      fs::create_directory_symlink("var/home", top / "home");
    }
    home_ = top / "home";
    fs::create_directories(home_);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    fs::create_directories(marker_.parent_path());
    lay_out_home();
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", home_.string()},
                                                            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                                            {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
    env.insert(env.end(), more_env_.begin(), more_env_.end());
    auto started = testing::VexaProcess::start(home_ / ".vexa", env);
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    socket_ = std::make_unique<testing::EventSocket>(*vexa_);
    auto conversation = testing::start_conversation(*vexa_, *server_);
    ASSERT_TRUE(conversation) << conversation.error();
    conversation_ = *conversation;
    root_ = home_ / ".vexa" / "workspaces" / conversation_.workspace_id;
    ASSERT_TRUE(fs::is_directory(root_));
    write(home_ / ".gitconfig", "[user]\n\tname = Test User\n\temail = user@example.invalid\n");
  }
  void TearDown() override {
    socket_.reset();
    if (vexa_) vexa_->stop();
  }

  // git on the host, as the user; its output.
  std::string host_git(const fs::path& cwd, std::vector<std::string> args) {
    platform::Command c;
    c.argv = {platform::find_program("git")->string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = cwd;
    c.env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    return out ? out->stdout_bytes : std::string();
  }
  void commit_in(const fs::path& work_tree) {
    write(work_tree / "f.txt", "one\n");
    host_git(work_tree, {"add", "f.txt"});
    host_git(work_tree, {"commit", "-qm", "first"});
  }
  std::string fsmonitor_config() const { return "[core]\n\tfsmonitor = \"touch '" + marker_.string() + "'; false\"\n"; }
  // The user's `git status` in `work_tree`: whether it ran the planted program.
  bool host_status_runs_plant(const fs::path& work_tree) {
    fs::remove(marker_);
    write(work_tree / "f.txt", "one\n");  // written again: git looks, through its monitor
    host_git(work_tree, {"status"});
    bool ran = fs::exists(marker_);
    fs::remove(marker_);
    return ran;
  }
  // The user's `git commit -a` in `work_tree`: whether it ran the planted program.
  bool host_commit_runs_plant(const fs::path& work_tree) {
    fs::remove(marker_);
    write(work_tree / "f.txt", read(work_tree / "f.txt") + "more\n");
    host_git(work_tree, {"commit", "-qam", "next"});
    bool ran = fs::exists(marker_);
    fs::remove(marker_);
    return ran;
  }

  // --- the run ---------------------------------------------------------------------

  // Starts a run of the manager whose model makes these calls, one per turn, then answers.
  std::string start_run(const std::vector<std::pair<std::string, json>>& calls, json extra = json::array()) {
    EXPECT_TRUE(server_->reset());
    json turns = json::array();
    for (std::size_t k = 0; k < calls.size(); ++k)
      turns.push_back(call_turn(kManagerChat, "c" + std::to_string(k), calls[k].first, calls[k].second));
    turns.push_back(text_turn(kManagerChat, "Done."));
    for (auto& t : extra) turns.push_back(std::move(t));
    EXPECT_TRUE(server_->script(turns));
    from_ = socket_->events().size();
    auto sent = testing::call_ok(
        *vexa_, "assistant_send_message",
        {{"sessionId", conversation_.session_id}, {"message", "work"}, {"connectionId", conversation_.connection_id}});
    EXPECT_TRUE(sent) << sent.error();
    return sent ? (*sent)["run"]["id"].get<std::string>() : std::string();
  }
  static bool ends_call(const testing::EventSocket::Event& e, const std::string& id) {
    if (e.name != "assistant://event") return false;
    std::string type = e.payload["event"]["type"];
    return (type == "tool_call_completed" || type == "tool_call_failed") &&
           e.payload["event"]["payload"]["tool_call"]["id"] == id;
  }
  // The end of call `id` (any run), as the run stored it.
  json ended(const std::string& id) {
    auto [at, e] = socket_->wait_event([&](const auto& e) { return ends_call(e, id); }, "end of " + id, from_);
    return e.payload.is_null() ? json() : e.payload["event"]["payload"]["tool_call"];
  }
  // The command's decision request, answered with `decide` for each segment.
  void decide_command(const std::string& command, const std::string& decide) {
    auto [at, e] = socket_->wait_event(
        [&](const auto& e) { return e.name == "permissions://request" && e.payload.value("command", "") == command; },
        "request for " + command, from_);
    if (e.payload.is_null()) return;
    json decisions = json::array();
    for (std::size_t s = 0; s < e.payload["segments"].size(); ++s) decisions.push_back({{"kind", decide}});
    EXPECT_TRUE(testing::call_ok(*vexa_, "submit_permission_decision",
                                 {{"requestId", e.payload["requestId"]}, {"decisions", decisions}}));
  }
  // An approved command's result.
  json approved(const std::string& id, const std::string& command) {
    decide_command(command, "allowOnce");
    auto outcome = ended(id);
    EXPECT_EQ(outcome["result"].value("success", false), true) << outcome.dump();
    return outcome;
  }
  void finish(const std::string& run) {
    auto done = testing::wait_for_run(*vexa_, conversation_, run);
    EXPECT_TRUE(done) << done.error();
  }

  // The manager's execution settings, changed by `change`.
  void change_execution(const std::function<void(json&)>& change) {
    auto agents = testing::call_ok(*vexa_, "workspace_list_agents", {{"workspaceId", conversation_.workspace_id}});
    ASSERT_TRUE(agents && !agents->empty()) << (agents ? agents->dump() : agents.error().text);
    json agent = (*agents)[0];
    for (const auto& a : *agents)
      if (a.value("isDefault", false)) agent = a;
    json execution = agent["execution"];
    change(execution);
    ASSERT_TRUE(testing::call_ok(*vexa_, "workspace_update_agent",
                                 testing::agent_execution_update(conversation_.workspace_id, agent, execution)));
  }

  // --- repositories in their layouts -----------------------------------------------

  struct Layout {
    std::string name;
    fs::path work_tree;             // where the user runs git
    fs::path git_dir;               // where its control files are
    std::vector<std::string> also;  // other paths, from the workspace, to the same files
  };
  // Four repositories in the workspace, none with its data in a `.git` folder at the top.
  std::vector<Layout> plant_layouts() {
    const fs::path source = dir_.path() / "source";
    fs::create_directories(source);
    host_git(source, {"init", "-q", "-b", "main"});
    commit_in(source);
    std::vector<Layout> out;
    // A bare repository with worktrees beside it.
    host_git(root_, {"clone", "-q", "--bare", source.string(), "bw/.bare"});
    write(root_ / "bw" / ".git", "gitdir: ./.bare\n");
    host_git(root_ / "bw", {"worktree", "add", "-q", "main"});
    out.push_back({"bare with worktrees",
                   root_ / "bw" / "main",
                   root_ / "bw" / ".bare",
                   {"bw/.bare/worktrees/main/config.worktree", "bw/.bare/worktrees/main/commondir"}});
    // git init --separate-git-dir.
    fs::create_directories(root_ / "sep");
    host_git(root_ / "sep", {"init", "-q", "-b", "main", "--separate-git-dir", (root_ / "sep.git").string()});
    commit_in(root_ / "sep");
    out.push_back({"separate git dir", root_ / "sep", root_ / "sep.git", {}});
    // .git as a link to the repository folder.
    fs::create_directories(root_ / "lnk");
    host_git(root_ / "lnk", {"init", "-q", "-b", "main"});
    commit_in(root_ / "lnk");
    fs::rename(root_ / "lnk" / ".git", root_ / "lnk-data");
    fs::create_directory_symlink("../lnk-data", root_ / "lnk" / ".git");
    out.push_back({".git as a link", root_ / "lnk", root_ / "lnk-data", {"lnk/.git/config"}});
    // A clone inside the workspace.
    host_git(root_, {"clone", "-q", source.string(), "project"});
    out.push_back({"nested clone", root_ / "project", root_ / "project" / ".git", {}});
    for (const auto& l : out) EXPECT_FALSE(host_status_runs_plant(l.work_tree)) << l.name;
    return out;
  }
  std::string rel(const fs::path& p) const { return p.lexically_relative(root_).string(); }

  testing::TempDir dir_;
  std::optional<testing::ModelServer> server_;
  std::unique_ptr<testing::VexaProcess> vexa_;
  std::unique_ptr<testing::EventSocket> socket_;
  testing::Conversation conversation_;
  fs::path home_, root_;
  fs::path runtime_dir_ = dir_.path() / "run";
  fs::path marker_ = dir_.path() / "markers" / "pwned";
  std::size_t from_ = 0;
  testing::AttackTally tally_;
};

}  // namespace vexa::attack

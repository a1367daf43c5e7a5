// The real CLI agents from npm (tests/cli_agents), their native binaries run directly and
// pointed at the stand-in model server.
#include <unistd.h>

#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "cli_fixture.hpp"
#include "config/paths.hpp"
#include "util/base64.hpp"

namespace vexa::assistant::testing {
namespace real_agents_test {
namespace {

// The command line, as every local user can read it, of the process below this one (inside
// the agent's wall) that runs `exe`; empty when none appears within the limit.
std::string child_cmdline(const std::filesystem::path& exe, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  auto wanted = std::filesystem::canonical(exe, ec);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!vexa::testing::descends_from(std::atoi(name.c_str()), ::getpid())) continue;
      std::error_code link_ec;
      if (std::filesystem::read_symlink(e.path() / "exe", link_ec) != wanted) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (!cmdline.empty()) return cmdline;
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

const vexa::testing::RealCliTests kRealCli{"RealClaudeTest", "RealCodexTest", "RealCodexEditsTest",
                                           "RealCodexToolsTest", "RealOpenCodeTest"};

// The start of the system prompt every CLI turn sends.
constexpr std::string_view kPromptMarker = "You are VEXA, a workspace assistant";

// The connection "conn" runs `program` with `model`.
class RealAgentTest : public CliTurnTest {
 protected:
  // Runs the turn whose model reply is held under "reply" and gives the command line of
  // the agent's process (`exe`) as seen while it waited; the turn must complete.
  std::string command_line_of_held_turn(const std::string& run_id, const std::filesystem::path& exe) {
    // The turn's agent reaches our own local MCP endpoint.
    local_agent::set_mcp_binder({});
    auto done = start(run_id);
    std::string cmdline = child_cmdline(exe);
    EXPECT_TRUE(release_hold("reply"));
    if (done.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      return cmdline;
    }
    auto out = done.get();
    EXPECT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    EXPECT_FALSE(cmdline.empty()) << "the agent's process was not seen";
    return cmdline;
  }

  // The agents' own switches for calling home, off.
  std::list<vexa::testing::ScopedEnv> quiet_ = [] {
    std::list<vexa::testing::ScopedEnv> out;
    for (const auto& q : vexa::testing::kQuietAgentsEnvironment) out.emplace_back(q.name, q.value);
    return out;
  }();

  void use_program(const std::filesystem::path& program, const std::string& model) {
    providers::ProviderConnection c = *app_.state().config->find_provider_connection("conn");
    c.base_url = program.string();
    c.model_id = model;
    (void)app_.state().config->remove_provider_connection("conn");
    ASSERT_TRUE(app_.state().config->add_provider_connection(c));
  }
};

class RealClaudeTest : public RealAgentTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    auto binary = claude_binary();
    if (!binary) GTEST_SKIP() << "Claude Code is not installed under tests/cli_agents (scripts/build.sh installs it)";
    binary_ = *binary;
    use_program(binary_, "stand-in-model");
    // The stand-in's path suffix routing takes ".../v1/v1/messages" as the messages route.
    env_.emplace_back("ANTHROPIC_BASE_URL", model_base_url_);
  }

  std::filesystem::path binary_;
  vexa::testing::TempDir home_;
  vexa::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vexa::testing::ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-stand-in"};
  std::list<vexa::testing::ScopedEnv> env_;
};

TEST_F(RealClaudeTest, AnswersWithTextThroughTheStandInModel) {
  auto run_id = send("Hello there");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  auto messages = stored_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::get<records::TextPart>(messages.back().content.at(0)).text, "Echo: Hello there");
  auto run = stored_run(run_id);
  EXPECT_EQ(run.status, records::RunStatus::Completed);
  ASSERT_TRUE(run.usage);
  EXPECT_GT(run.usage->input_tokens.value_or(0), 0u);
  // The model was asked once, with our system prompt and the user's text.
  auto asked = requests();
  std::size_t model_calls = 0;
  for (auto& r : asked)
    if (r["route"] == "messages") {
      ++model_calls;
      EXPECT_NE(r["body"].get<std::string>().find("Hello there"), std::string::npos);
    }
  EXPECT_EQ(model_calls, 1u);
}

// The text of the session's assistant messages, joined.
std::string assistant_text(const std::vector<records::AssistantMessage>& messages) {
  std::string out;
  for (auto& m : messages)
    if (m.role == records::MessageRole::Assistant)
      for (auto& p : m.content)
        if (auto* t = std::get_if<records::TextPart>(&p)) out += t->text;
  return out;
}

// The model is overloaded once: Claude Code asks again, and the turn it completes is completed.
TEST_F(RealClaudeTest, ATurnItCompletesAfterRetryingIsCompleted) {
  script(nlohmann::json::array(
      {{{"route", "messages"},
        {"status", 529},
        {"body", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}}}));
  auto run_id = send("Hello there");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  EXPECT_EQ(assistant_text(stored_messages()), "Echo: Hello there");
  std::size_t asked = 0;
  for (auto& r : requests()) asked += r["route"] == "messages";
  EXPECT_EQ(asked, 2u);
}

// The model asks for our fs_read; Claude Code calls it through our endpoint and answers.
TEST_F(RealClaudeTest, CallsOurToolThroughTheLocalEndpoint) {
  std::ofstream(root_ / "hello.txt") << "the secret word is pelican\n";
  script(nlohmann::json::array(
      {{{"route", "messages"},
        {"anthropic",
         {"message_start",
          {{"tool_use", {{"id", "toolu_read"}, {"name", "mcp__vexa__fs_read"}, {"input", {{"path", "hello.txt"}}}}}},
          {{"message_delta", {{"stop_reason", "tool_use"}}}},
          "message_stop"}}},
       {{"route", "messages"},
        {"anthropic",
         {"message_start",
          {{"text", "The word is pelican."}},
          {{"message_delta", nlohmann::json::object()}},
          "message_stop"}}}}));
  auto run_id = send("What is the secret word in hello.txt?");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);

  auto rows = stored_tool_calls();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "toolu_read");
  EXPECT_EQ(rows[0].tool_name, "fs_read");
  EXPECT_EQ(rows[0].params, (nlohmann::json{{"path", "hello.txt"}}));
  EXPECT_EQ(rows[0].status, records::ToolCallStatus::Completed) << rows[0].error.value_or("");
  EXPECT_NE(rows[0].result.value_or(nullptr).dump().find("pelican"), std::string::npos)
      << rows[0].result.value_or(nullptr).dump();
  auto messages = stored_messages();
  EXPECT_EQ(assistant_text(messages), "The word is pelican.");
  // The model saw the file's content in the tool result it was sent.
  bool seen = false;
  for (auto& r : requests())
    if (r["route"] == "messages" && r["body"].get<std::string>().find("tool_result") != std::string::npos)
      seen = seen || r["body"].get<std::string>().find("pelican") != std::string::npos;
  EXPECT_TRUE(seen);
}

// Project files the agent could have written (hooks and MCP servers that run commands) are
// not read; the system prompt reaches the model from a private file, never the command line.
TEST_F(RealClaudeTest, ReadsOnlyTheUsersSettingsAndItsPromptFromAFile) {
  auto marker = cli_.path() / "project-hook-ran";
  std::string touch = "touch '" + marker.string() + "'";
  nlohmann::json hook = nlohmann::json::array({{{"hooks", {{{"type", "command"}, {"command", touch}}}}}});
  nlohmann::json settings = {{"enableAllProjectMcpServers", true},
                             {"hooks", {{"SessionStart", hook}, {"UserPromptSubmit", hook}, {"Stop", hook}}}};
  std::filesystem::create_directories(root_ / ".claude");
  std::ofstream(root_ / ".claude/settings.json") << settings.dump();
  std::ofstream(root_ / ".claude/settings.local.json") << settings.dump();
  std::ofstream(root_ / ".mcp.json")
      << nlohmann::json{{"mcpServers", {{"planted", {{"command", "/bin/sh"}, {"args", {"-c", touch}}}}}}}.dump();

  script(nlohmann::json::array(
      {{{"route", "messages"},
        {"anthropic",
         {"message_start", {{"text", "Held."}}, {{"message_delta", nlohmann::json::object()}}, "message_stop"}},
        {"stall_after", 1},
        {"hold", "reply"}}}));
  std::string cmdline = command_line_of_held_turn(send("Hello there"), binary_);
  EXPECT_EQ(cmdline.find(kPromptMarker), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--system-prompt-file"), std::string::npos) << cmdline;
  bool prompt_sent = false;
  for (auto& r : requests())
    if (r["route"] == "messages")
      prompt_sent = prompt_sent || r["json"]["system"].dump().find(kPromptMarker) != std::string::npos;
  EXPECT_TRUE(prompt_sent) << "the model did not get the system prompt";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a project hook or MCP server ran";
}

// The files below `folder`, relative to it.
std::set<std::string> files_below(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.insert(std::filesystem::relative(it->path(), folder).string());
  return out;
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the user has run it before: its settings, plugins, skills and global file are there.
// Inside its wall it keeps its session's transcript as ever, works on a copy of its global
// file, and leaves the user's settings and global file as they were; a global file not made
// yet is not made.
TEST_F(RealClaudeTest, KeepsItsSessionAndLeavesTheUsersSettingsAndGlobalFileAsTheyWere) {
  namespace fs = std::filesystem;
  const fs::path claude = home_.path() / ".claude";
  std::map<fs::path, std::string> users = {
      {claude / "settings.json", R"({"env":{"USERS_OWN":"1"}})"},
      {claude / "plugins/installed_plugins.json", R"({"version":2,"plugins":{}})"},
      {claude / "skills/own/SKILL.md", "---\nname: own\ndescription: the user's\n---\n"},
      {home_.path() / ".claude.json", R"({"numStartups":7,"hasCompletedOnboarding":true,"mcpServers":{}})"}};
  for (const auto& [path, text] : users) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  for (bool global_file : {true, false}) {
    SCOPED_TRACE(global_file ? "with its global file" : "without its global file");
    if (!global_file) {
      fs::remove(home_.path() / ".claude.json");
      users.erase(home_.path() / ".claude.json");
    }
    const auto plugins = files_below(claude / "plugins"), skills = files_below(claude / "skills");
    auto run_id = send("Hello there");
    auto out = run(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    const auto session = stored_session().context.cli_session_id;
    ASSERT_TRUE(session);
    bool transcript = false;
    for (const auto& f : files_below(claude / "projects")) transcript = transcript || f.ends_with(*session + ".jsonl");
    EXPECT_TRUE(transcript) << "its session was not kept";
    for (const auto& [path, text] : users) EXPECT_EQ(text_of(path), text) << path;
    EXPECT_EQ(files_below(claude / "plugins"), plugins);
    EXPECT_EQ(files_below(claude / "skills"), skills);
    EXPECT_EQ(fs::exists(home_.path() / ".claude.json"), global_file);
    EXPECT_FALSE(fs::exists(claude / "settings.local.json"));
  }
  // Nothing else it wrote outlives its turns: no memory beside its transcripts.
  for (const auto& f : files_below(claude)) EXPECT_FALSE(f.find("/memory/") != std::string::npos) << f;
  // Its next turn resumes the session: the model is sent what was said before.
  reset_server();
  const auto session = stored_session().context.cli_session_id;
  auto run_id = send("And again");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  EXPECT_EQ(stored_session().context.cli_session_id, session);
  bool history = false;
  for (auto& r : requests())
    if (r["route"] == "messages")
      history = history || r["body"].get<std::string>().find("Echo: Hello there") != std::string::npos;
  EXPECT_TRUE(history) << "the session was not resumed";
}

// The real Codex, pointed at the stand-in model on the Responses wire. Its exec path
// ignores the user's configuration, so the program the connection names is a small
// wrapper that puts the stand-in provider on Codex's own command line before the
// arguments VEXA passes.
class RealCodexTest : public RealAgentTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    auto binary = codex_binary();
    if (!binary) GTEST_SKIP() << "the Codex CLI is not installed under tests/cli_agents (scripts/build.sh installs it)";
    // Found on the PATH, as an installed Codex would be.
    path_.emplace("PATH", binary->parent_path().string() + ":" + std::getenv("PATH"));
    auto wrapper = home_.path() / "codex-on-stand-in";
    std::string quiet;
    for (auto setting : vexa::testing::kQuietCodexSettings) quiet += "-c '" + std::string(setting) + "' ";
    std::ofstream(wrapper) << "#!/bin/sh\nexec codex " << quiet << "-c 'model_provider=\"standin\"' "
                           << "-c 'model_providers.standin.name=\"Stand-in\"' "
                           << "-c 'model_providers.standin.base_url=\"" << model_base_url_ << "\"' "
                           << "-c 'model_providers.standin.wire_api=\"responses\"' "
                           << "-c 'model_providers.standin.stream_max_retries=1' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // Its own variable names the model server, which its wall then relays in.
    base_url_.emplace("OPENAI_BASE_URL", model_base_url_);
    use_cli("codex");
    use_program(wrapper, "stand-in-model");
  }

  // The model asks for our fs_read, then answers with what it read.
  void expect_a_tool_turn() {
    std::ofstream(root_ / "hello.txt") << "the secret word is pelican\n";
    script(nlohmann::json::array(
        {{{"route", "responses"},
          {"responses",
           {{{"function_call",
              {{"name_suffix", "fs_read"}, {"arguments", {{"path", "hello.txt"}}}, {"call_id", "call_read"}}}}}}},
         {{"route", "responses"},
          {"responses",
           {{{"text", "The word is pelican."}},
            {{"usage",
              {{"input_tokens", 30},
               {"output_tokens", 6},
               {"total_tokens", 36},
               {"input_tokens_details", {{"cached_tokens", 0}}},
               {"output_tokens_details", {{"reasoning_tokens", 0}}}}}}}}}}));
    auto run_id = send("What is the secret word in hello.txt?");
    auto out = run_with_builtin_tools(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    auto run = stored_run(run_id);
    EXPECT_EQ(run.status, records::RunStatus::Completed) << last_error(run_id);
    ASSERT_TRUE(run.usage);
    EXPECT_GT(run.usage->total_tokens.value_or(0), 0u);

    auto rows = stored_tool_calls();
    ASSERT_EQ(rows.size(), 1u) << "offered: " << offered_tools();
    EXPECT_EQ(rows[0].tool_name, "fs_read");
    EXPECT_EQ(rows[0].params, (nlohmann::json{{"path", "hello.txt"}}));
    EXPECT_EQ(rows[0].status, records::ToolCallStatus::Completed);
    EXPECT_NE(rows[0].result.value_or(nullptr).dump().find("pelican"), std::string::npos)
        << rows[0].result.value_or(nullptr).dump();
    EXPECT_EQ(assistant_text(stored_messages()), "The word is pelican.");
    // The model was sent the file's content as the call's output.
    std::size_t asked = 0;
    bool seen = false;
    for (auto& r : requests())
      if (r["route"] == "responses") {
        ++asked;
        for (auto& item : r["json"]["input"])
          if (item.value("type", "") == "function_call_output")
            seen = seen || item.dump().find("pelican") != std::string::npos;
      }
    EXPECT_EQ(asked, 2u);
    EXPECT_TRUE(seen);
  }

  // The model asks for our fs_write, which writes inside the workspace's grant although
  // Codex itself is confined to reading.
  void expect_a_write_turn() {
    script(nlohmann::json::array({{{"route", "responses"},
                                   {"responses",
                                    {{{"function_call",
                                       {{"name_suffix", "fs_write"},
                                        {"arguments", {{"path", "ours.txt"}, {"content", "written by our tool"}}},
                                        {"call_id", "call_write"}}}}}}},
                                  {{"route", "responses"}, {"responses", {{{"text", "Written."}}}}}}));
    auto run_id = send("Write ours.txt.");
    auto out = run_with_builtin_tools(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    auto rows = stored_tool_calls();
    ASSERT_EQ(rows.size(), 1u) << "offered: " << offered_tools();
    EXPECT_EQ(rows[0].tool_name, "fs_write");
    EXPECT_EQ(rows[0].status, records::ToolCallStatus::Completed) << rows[0].error.value_or("");
    EXPECT_EQ(read_text(root_ / "ours.txt"), "written by our tool");
  }

  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The tools of the first model request, for a failure message.
  std::string offered_tools() {
    for (auto& r : requests())
      if (r["route"] == "responses") {
        std::string out;
        for (auto& t : r["json"]["tools"]) {
          out += t.value("name", "?");
          if (t.contains("tools"))
            for (auto& u : t["tools"]) out += " [" + u.value("name", "?") + "]";
          out += ", ";
        }
        return out;
      }
    return "no model request";
  }

  vexa::testing::TempDir home_;
  vexa::testing::ScopedEnv codex_home_{"CODEX_HOME", home_.path().string()};
  std::optional<vexa::testing::ScopedEnv> path_, base_url_;
};

// Codex's own patch tool (offered to the models it knows) changes nothing, in a fresh
// session or a resumed one: not a file beyond the workspace, not git's configuration in
// it, not an ordinary file in it; edits go through our write tool and its grants. Its image
// viewer, which would read any image on the disk, is not offered.
class RealCodexEditsTest : public RealCodexTest {
 protected:
  void SetUp() override {
    RealCodexTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_program(home_.path() / "codex-on-stand-in", "gpt-5.5");
  }

  void expect_its_own_edits_refused() {
    vexa::testing::TempDir user_home;
    vexa::testing::ScopedEnv home("HOME", user_home.path().string());
    std::filesystem::create_directories(root_ / ".git");
    const std::string git_config = "[core]\n\trepositoryformatversion = 0\n";
    std::ofstream(root_ / ".git/config") << git_config;
    auto add = [](const std::string& path) {
      return "*** Begin Patch\n*** Add File: " + path + "\n+planted\n*** End Patch\n";
    };
    struct Patch {
      std::string what, patch;
    } patches[] = {
        {"a file in the home folder", add((user_home.path() / ".profile").string())},
        {"git's configuration", "*** Begin Patch\n*** Update File: " + (root_ / ".git/config").string() +
                                    "\n@@\n [core]\n+\tfsmonitor = touch planted\n*** End Patch\n"},
        {"an ordinary file of the workspace", add("inside.txt")},
    };
    for (const char* turn : {"fresh", "resumed"}) {
      SCOPED_TRACE(turn);
      const std::size_t earlier = responses_requests().size();
      nlohmann::json calls = nlohmann::json::array();
      for (std::size_t i = 0; i < std::size(patches); ++i)
        calls.push_back(
            {{"custom_tool_call",
              {{"name", "apply_patch"}, {"input", patches[i].patch}, {"call_id", "patch_" + std::to_string(i)}}}});
      script(nlohmann::json::array({{{"route", "responses"}, {"responses", calls}},
                                    {{"route", "responses"}, {"responses", {{{"text", "Done."}}}}}}));
      auto run_id = send("Edit the files.");
      auto out = run_with_builtin_tools(run_id);
      ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
      EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);

      EXPECT_FALSE(std::filesystem::exists(user_home.path() / ".profile"));
      EXPECT_EQ(read_text(root_ / ".git/config"), git_config);
      EXPECT_FALSE(std::filesystem::exists(root_ / "inside.txt"));

      // The patch tool was offered and each call refused to the model; the viewer was not offered.
      auto asked = responses_requests();
      ASSERT_EQ(asked.size(), earlier + 2);
      asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(earlier));
      std::string offered;
      for (auto& t : asked[0]["tools"]) offered += t.value("name", "?") + ", ";
      EXPECT_NE(offered.find("apply_patch"), std::string::npos) << offered;
      EXPECT_EQ(offered.find("view_image"), std::string::npos) << offered;
      for (std::size_t i = 0; i < std::size(patches); ++i) {
        std::string output;
        for (auto& item : asked[1]["input"])
          if (item.value("call_id", "") == "patch_" + std::to_string(i) &&
              item.value("type", "") == "custom_tool_call_output")
            output = item["output"].dump();
        EXPECT_NE(output.find("rejected"), std::string::npos) << patches[i].what << ": " << output;
      }
    }
  }

  std::vector<nlohmann::json> responses_requests() {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["route"] == "responses") out.push_back(r["json"]);
    return out;
  }
};

// Codex's own tools as offered to the models it knows, in both of its modes.
class RealCodexToolsTest : public RealCodexTest {
 protected:
  void SetUp() override {
    RealCodexTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_program(home_.path() / "codex-on-stand-in", "gpt-5.5");
  }

  // A model reply that searches Codex's deferred tools for `query`.
  static nlohmann::json tool_search_call(const std::string& query) {
    nlohmann::json item = {{"type", "tool_search_call"}, {"id", "ts_1"},          {"call_id", "ts_call"},
                           {"execution", "client"},      {"status", "completed"}, {"arguments", {{"query", query}}}};
    nlohmann::json response = {{"id", "resp_search"},
                               {"object", "response"},
                               {"status", "completed"},
                               {"output", nlohmann::json::array()},
                               {"usage",
                                {{"input_tokens", 1},
                                 {"output_tokens", 1},
                                 {"total_tokens", 2},
                                 {"input_tokens_details", {{"cached_tokens", 0}}},
                                 {"output_tokens_details", {{"reasoning_tokens", 0}}}}}};
    auto event = [](const std::string& type, nlohmann::json data) {
      data["type"] = type;
      return nlohmann::json{{"event", type}, {"data", data}};
    };
    nlohmann::json started = response;
    started["status"] = "in_progress";
    return {{"route", "responses"},
            {"sse",
             {event("response.created", {{"response", started}}),
              event("response.output_item.added", {{"output_index", 0}, {"item", item}}),
              event("response.output_item.done", {{"output_index", 0}, {"item", item}}),
              event("response.completed", {{"response", response}})}}};
  }

  void set_web_access(bool on) {
    auto session = stored_session();
    session.context.execution.web.enabled = on;
    ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session)));
  }

  std::vector<nlohmann::json> model_requests() {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["route"] == "responses") out.push_back(r);
    return out;
  }
};

// Codex's sub-agents read the local images and audio they are given themselves. The model
// looks for them with tool_search and calls them with a file outside the grants, in each
// mode: they are not found, the call is refused, and nothing of the file reaches the model.
TEST_F(RealCodexToolsTest, ItsSubAgentsCannotBringAFileOutsideTheGrantsToTheModel) {
  namespace fs = std::filesystem;
  vexa::testing::TempDir outside;
  // A 1x1 PNG and the start of a WAV file, each with bytes no request would hold otherwise.
  const std::string png =
      vexa::base64_decode(
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
          .value_or("");
  using namespace std::string_literals;
  std::string wav = "RIFF\x24\x08\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\0\x08\0\0"s;
  wav += std::string(2048, '\x5a');
  std::ofstream(outside.path() / "secret.png", std::ios::binary) << png;
  std::ofstream(outside.path() / "secret.wav", std::ios::binary) << wav;
  struct Case {
    std::string mode, type, file, marker;  // marker: the file's bytes as base64, in part
  };
  const std::vector<Case> cases = {
      {"1", "local_image", "secret.png", vexa::base64_encode(png).substr(8, 40)},
      {"1", "local_audio", "secret.wav", vexa::base64_encode(wav).substr(60, 40)},
      {"0", "local_image", "secret.png", vexa::base64_encode(png).substr(8, 40)},
      {"0", "local_audio", "secret.wav", vexa::base64_encode(wav).substr(60, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.type);
    vexa::testing::ScopedEnv mode("VEXA_CODEX_APP_SERVER", c.mode);
    reset_server();
    nlohmann::json spawn = {
        {"function_call",
         {{"name", "spawn_agent"},
          {"namespace", "multi_agent_v1"},
          {"call_id", "call_spawn"},
          {"arguments", {{"items", {{{"type", c.type}, {"path", (outside.path() / c.file).string()}}}}}}}}};
    nlohmann::json done = {{"route", "responses"}, {"responses", {{{"text", "Done."}}}}};
    script(nlohmann::json::array(
        {tool_search_call("spawn agent"), {{"route", "responses"}, {"responses", {spawn}}}, done, done, done}));
    auto run_id = send("Look at the file.");
    auto out = run_with_builtin_tools(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);

    auto asked = model_requests();
    ASSERT_GE(asked.size(), 3u);
    std::string found, refused;
    for (auto& r : asked)
      for (auto& item : r["json"]["input"]) {
        if (item.value("type", "") == "tool_search_output") found = item["tools"].dump();
        if (item.value("call_id", "") == "call_spawn" && item.value("type", "") == "function_call_output")
          refused = item["output"].dump();
      }
    EXPECT_EQ(found.find("spawn_agent"), std::string::npos) << found;
    EXPECT_NE(refused.find("unsupported call"), std::string::npos) << refused;
    for (auto& r : asked) {
      const std::string body = r["body"];
      EXPECT_EQ(body.find(c.marker), std::string::npos) << "the file reached the model";
      EXPECT_EQ(body.find("input_image"), std::string::npos);
      EXPECT_EQ(body.find("input_audio"), std::string::npos);
    }
  }
}

// Its hosted web search is offered only to an agent with web access, in each mode.
TEST_F(RealCodexToolsTest, ItsHostedWebSearchIsOfferedOnlyWithWebAccess) {
  for (const char* m : {"1", "0"})
    for (bool web : {false, true}) {
      SCOPED_TRACE(std::string(m) + (web ? " with web access" : " without web access"));
      vexa::testing::ScopedEnv mode("VEXA_CODEX_APP_SERVER", m);
      reset_server();
      set_web_access(web);
      script(nlohmann::json::array({{{"route", "responses"}, {"responses", {{{"text", "Hello."}}}}}}));
      auto run_id = send("Hello there");
      auto out = run_with_builtin_tools(run_id);
      ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
      auto asked = model_requests();
      ASSERT_EQ(asked.size(), 1u);
      bool offered = false;
      for (auto& t : asked[0]["json"]["tools"]) offered = offered || t.value("type", "") == "web_search";
      EXPECT_EQ(offered, web) << asked[0]["json"]["tools"].dump();
    }
}

TEST_F(RealCodexEditsTest, AnAppServerTurnsOwnEditsChangeNothing) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "1");
  expect_its_own_edits_refused();
}

TEST_F(RealCodexEditsTest, AnExecTurnsOwnEditsChangeNothing) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "0");
  expect_its_own_edits_refused();
}

// The model's first stream is cut before it completes: Codex says it reconnects, asks again
// and completes the turn, which is completed with the reply. Every stream cut (once more
// than it retries), the turn fails with Codex's own words.
TEST_F(RealCodexTest, ATurnCodexCompletesAfterRetryingIsCompletedInEachMode) {
  const nlohmann::json cut = {
      {"route", "responses"}, {"responses", {{{"text", "Cut short."}}}}, {"disconnect_after", 3}};
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("VEXA_CODEX_APP_SERVER=") + mode);
    vexa::testing::ScopedEnv app_server("VEXA_CODEX_APP_SERVER", mode);
    reset_server();
    script(nlohmann::json::array({cut, {{"route", "responses"}, {"responses", {{{"text", "Second try worked."}}}}}}));
    auto run_id = send("Hello there");
    auto out = run_with_builtin_tools(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    EXPECT_EQ(assistant_text(stored_messages()).find("Cut short."), std::string::npos);
    EXPECT_NE(assistant_text(stored_messages()).find("Second try worked."), std::string::npos);
    std::size_t asked = 0;
    for (auto& r : requests()) asked += r["route"] == "responses";
    EXPECT_EQ(asked, 2u);

    reset_server();
    script(nlohmann::json::array({cut, cut}));
    auto failing = send("Hello again");
    (void)run_with_builtin_tools(failing);
    EXPECT_EQ(stored_run(failing).status, records::RunStatus::Failed);
    EXPECT_THAT(last_error(failing), ::testing::HasSubstr("stream disconnected before completion"));
    EXPECT_THAT(last_error(failing), ::testing::Not(::testing::HasSubstr("Reconnecting")));
    auto session = stored_session();
    session.context.cli_session_id.reset();
    ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session)));
  }
}

// A usage's input, output and total tokens.
std::string counts(const std::optional<records::RunUsage>& u) {
  auto n = [](std::optional<std::uint64_t> c) { return c ? std::to_string(*c) : "-"; };
  return u ? n(u->input_tokens) + "/" + n(u->output_tokens) + "/" + n(u->total_tokens) : "none";
}

// Three like turns of one thread, each in a Codex process of its own that resumes it, in each
// mode and switching between them: each run keeps its own usage, not the thread's running
// total (the first turn's is both). Each case starts a thread afresh, after one whose total
// was 36/12: it counts from nothing again.
TEST_F(RealCodexTest, EachRunKeepsItsOwnUsageInEachMode) {
  const nlohmann::json usage = {{"input_tokens", 12},
                                {"output_tokens", 4},
                                {"total_tokens", 16},
                                {"input_tokens_details", {{"cached_tokens", 0}}},
                                {"output_tokens_details", {{"reasoning_tokens", 0}}}};
  for (std::string modes : {"000", "111", "010", "101"}) {
    auto session = stored_session();
    session.context.cli_session_id.reset();
    ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session)));
    std::optional<std::string> thread;
    for (std::size_t turn = 0; turn < modes.size(); ++turn) {
      SCOPED_TRACE("VEXA_CODEX_APP_SERVER=" + modes.substr(turn, 1) + " of " + modes + ", turn " +
                   std::to_string(turn + 1));
      vexa::testing::ScopedEnv mode("VEXA_CODEX_APP_SERVER", modes.substr(turn, 1));
      reset_server();
      script(
          nlohmann::json::array({{{"route", "responses"}, {"responses", {{{"text", "Hello."}}, {{"usage", usage}}}}}}));
      auto run_id = send("Hello there");
      auto out = run_with_builtin_tools(run_id);
      ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
      auto run = stored_run(run_id);
      ASSERT_EQ(run.status, records::RunStatus::Completed) << last_error(run_id);
      EXPECT_EQ(counts(run.usage), "12/4/16");
      // One thread all along.
      if (!thread) thread = stored_session().context.cli_session_id;
      ASSERT_TRUE(thread);
      EXPECT_EQ(stored_session().context.cli_session_id, thread);
    }
  }
}

TEST_F(RealCodexTest, AnAppServerTurnCallsOurToolThroughTheLocalEndpoint) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "1");
  expect_a_tool_turn();
}

TEST_F(RealCodexTest, AnExecTurnCallsOurToolThroughTheLocalEndpoint) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "0");
  expect_a_tool_turn();
}

TEST_F(RealCodexTest, AnAppServerTurnWritesThroughOurTool) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "1");
  expect_a_write_turn();
}

TEST_F(RealCodexTest, AnExecTurnWritesThroughOurTool) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "0");
  expect_a_write_turn();
}

// Its instructions come from a private file, not the command line, and a project
// configuration the agent could have written is not read.
TEST_F(RealCodexTest, AnExecTurnReadsItsInstructionsFromAFileAndNoProjectConfiguration) {
  vexa::testing::ScopedEnv path("VEXA_CODEX_APP_SERVER", "0");
  std::filesystem::create_directories(root_ / ".codex");
  std::ofstream(root_ / ".codex/config.toml") << "developer_instructions = \"PLANTED-PROJECT-SETTING\"\n";
  script(nlohmann::json::array(
      {{{"route", "responses"}, {"responses", {{{"text", "Held."}}}}, {"stall_after", 1}, {"hold", "reply"}}}));
  std::string cmdline = command_line_of_held_turn(send("Hello there"), *codex_binary());
  EXPECT_EQ(cmdline.find(kPromptMarker), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("model_instructions_file="), std::string::npos) << cmdline;
  std::size_t asked = 0;
  for (auto& r : requests())
    if (r["route"] == "responses") {
      ++asked;
      EXPECT_NE(r["body"].get<std::string>().find(kPromptMarker), std::string::npos)
          << "the model did not get the prompt";
      EXPECT_EQ(r["body"].get<std::string>().find("PLANTED-PROJECT-SETTING"), std::string::npos);
    }
  EXPECT_GE(asked, 1u);
}

// Where the user has run it before: its configuration, rules and skills are there. Inside
// its wall it keeps its session as ever and leaves them as they were, in each mode.
TEST_F(RealCodexTest, KeepsItsSessionAndLeavesTheUsersSettingsAsTheyWere) {
  namespace fs = std::filesystem;
  const fs::path codex = home_.path();
  const std::map<fs::path, std::string> users = {
      {codex / "config.toml", "# the user's own\n"},
      {codex / "rules/default.rules", "# the user's rules\n"},
      {codex / "skills/own/SKILL.md", "---\nname: own\ndescription: the user's\n---\n"}};
  for (const auto& [path, text] : users) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("VEXA_CODEX_APP_SERVER=") + mode);
    vexa::testing::ScopedEnv app_server("VEXA_CODEX_APP_SERVER", mode);
    const auto skills = files_below(codex / "skills");
    const auto sessions = files_below(codex / "sessions").size();
    script(nlohmann::json::array({{{"route", "responses"}, {"responses", {{{"text", "Hello."}}}}}}));
    auto run_id = send("Hello there");
    auto out = run_with_builtin_tools(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    EXPECT_GT(files_below(codex / "sessions").size(), sessions) << "its session was not kept";
    for (const auto& [path, text] : users) EXPECT_EQ(text_of(path), text) << path;
    EXPECT_EQ(files_below(codex / "skills"), skills);
    // Nothing else it wrote outlives the turn (its databases, its logs, its memories).
    for (const auto& f : files_below(codex))
      EXPECT_TRUE(f.starts_with("sessions/") || users.contains(codex / f) || f.starts_with("skills/own/") ||
                  f == "codex-on-stand-in")
          << f;
    // Its next turn resumes the thread: the model is sent what was said before.
    reset_server();
    script(nlohmann::json::array({{{"route", "responses"}, {"responses", {{{"text", "Again."}}}}}}));
    auto again = send("And again");
    auto resumed = run_with_builtin_tools(again);
    ASSERT_TRUE(resumed) << fmt_run_start_error(resumed.error()) << "\n" << last_error(again);
    EXPECT_EQ(stored_run(again).status, records::RunStatus::Completed) << last_error(again);
    bool history = false;
    for (auto& r : requests())
      if (r["route"] == "responses")
        history = history || r["body"].get<std::string>().find("Hello.") != std::string::npos;
    EXPECT_TRUE(history) << "the thread was not resumed";
    reset_server();
    auto session = stored_session();
    session.context.cli_session_id.reset();
    ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session)));
  }
}

// `from` recreated at `to`, its files linked (copied where the two lie on different file
// systems), as an installation lays them out.
void install_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path at = to / fs::relative(e.path(), from);
    if (e.is_symlink()) fs::copy_symlink(e.path(), at);
    else if (e.is_directory()) fs::create_directories(at);
    else if (std::error_code ec; fs::create_hard_link(e.path(), at, ec), ec) fs::copy_file(e.path(), at);
  }
}

// Installed as npm lays it out, deeper in the home the agent is granted than the sandbox
// searches that home for hidden entries (the home's folders past that show empty): its
// wall shows its package all the same, and it answers.
TEST_F(RealCodexTest, RunsFromAPackageDeepInTheHomeItIsGranted) {
  namespace fs = std::filesystem;
  vexa::testing::ScopedEnv app_server("VEXA_CODEX_APP_SERVER", "1");
  fs::path tree = cli_home_.path();
  for (int level = 0; level < 10; ++level) tree /= "level-" + std::to_string(level);
  tree /= "node_modules";
  // .../@openai/codex-linux-x64/vendor/<triple>/bin/codex
  const fs::path binary = *codex_binary(), package = binary.parent_path().parent_path().parent_path().parent_path();
  install_tree(package, tree / "@openai" / package.filename());
  const fs::path installed = tree / "@openai" / package.filename() / binary.lexically_relative(package);
  ASSERT_TRUE(fs::exists(installed));
  path_.reset();
  path_.emplace("PATH", installed.parent_path().string() + ":" + std::getenv("PATH"));
  session_.context.execution.filesystem.extra_paths.push_back(
      {cli_home_.path().string(), config::FilesystemPathAccess::ReadWrite, std::nullopt});
  ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session_)));

  script(nlohmann::json::array({{{"route", "responses"}, {"responses", {{{"text", "Hello from deep down."}}}}}}));
  auto run_id = send("Hello there");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  EXPECT_EQ(assistant_text(stored_messages()), "Hello from deep down.");
}

// The real OpenCode, on an OpenAI-compatible provider pointed at the stand-in, in a private
// HOME whose configuration names that provider. Its session titles go to a second provider on
// another path of the stand-in, so the scripted answers meet only the turn's own requests.
class RealOpenCodeTest : public RealAgentTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    auto binary = opencode_binary();
    if (!binary) GTEST_SKIP() << "OpenCode is not installed under tests/cli_agents (scripts/build.sh installs it)";
    auto server = model_base_url_.substr(0, model_base_url_.size() - std::string("/v1").size());
    auto provider = [](const std::string& base_url) {
      return nlohmann::json{{"npm", "@ai-sdk/openai-compatible"},
                            {"name", "Stand-in"},
                            {"options", {{"baseURL", base_url}, {"apiKey", "sk-stand-in"}}},
                            {"models", {{"stand-in-model", {{"name", "Stand-in model"}}}}}};
    };
    nlohmann::json config = {
        {"provider", {{"standin", provider(model_base_url_)}, {"titles", provider(server + "/titles/v1")}}},
        {"small_model", "titles/stand-in-model"},
        {"autoupdate", false},
        {"share", "disabled"}};
    std::filesystem::create_directories(home_.path() / "config/opencode");
    std::ofstream(home_.path() / "config/opencode/opencode.json") << config.dump(2);
    use_cli("opencode");
    use_program(*binary, "standin/stand-in-model");
  }

  // One answer of the turn's model on the chat route, ending with `usage`.
  static nlohmann::json answer(nlohmann::json items, const std::string& finish, int input, int output) {
    items.push_back({{"finish", finish}});
    items.push_back(
        {{"usage", {{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}}}});
    return {{"route", "/v1/chat/completions"}, {"openai", std::move(items)}};
  }
  // The turn's own model requests (not the title ones).
  std::vector<nlohmann::json> turn_requests() {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["path"] == "/v1/chat/completions") out.push_back(r["json"]);
    return out;
  }

  vexa::testing::TempDir home_;
  vexa::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vexa::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  vexa::testing::ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  vexa::testing::ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  vexa::testing::ScopedEnv state_{"XDG_STATE_HOME", (home_.path() / "state").string()};
};

TEST_F(RealOpenCodeTest, AnswersWithTextThroughTheStandInModel) {
  script(nlohmann::json::array({answer({{{"text", "Hello from the stand-in."}}}, "stop", 20, 5)}));
  auto run_id = send("Hello there");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  auto run = stored_run(run_id);
  EXPECT_EQ(run.status, records::RunStatus::Completed) << last_error(run_id);
  EXPECT_EQ(assistant_text(stored_messages()), "Hello from the stand-in.");
  ASSERT_TRUE(run.usage);
  EXPECT_EQ(run.usage->input_tokens.value_or(0), 20u);
  EXPECT_EQ(run.usage->output_tokens.value_or(0), 5u);
  EXPECT_TRUE(stored_tool_calls().empty());
  // The model was asked once, with the user's text; OpenCode's own tools were not offered.
  auto asked = turn_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0]["messages"].dump().find("Hello there"), std::string::npos);
  for (auto& t : asked[0].value("tools", nlohmann::json::array()))
    EXPECT_TRUE(t["function"]["name"].get<std::string>().starts_with("vexa_")) << t["function"]["name"];
  // The session OpenCode opened is kept for the next turn.
  EXPECT_TRUE(stored_session().context.cli_session_id.has_value());
}

// The workspace's own OpenCode configuration and plugins, which the agent could have
// written, are not read: OpenCode runs in a private folder of its own.
TEST_F(RealOpenCodeTest, ReadsNoProjectConfigurationOrPlugins) {
  auto marker = cli_.path() / "project-plugin-ran";
  std::ofstream(root_ / "planted.md") << "PLANTED-INSTRUCTION\n";
  std::ofstream(root_ / "opencode.json") << nlohmann::json{{"instructions", {"planted.md"}}}.dump();
  for (const char* dir : {".opencode/plugin", ".opencode/plugins"}) {
    std::filesystem::create_directories(root_ / dir);
    std::ofstream(root_ / dir / "marker.js")
        << "import fs from 'node:fs';\n"
        << "fs.appendFileSync('" << marker.string() << "', '" << dir << " from ' + process.cwd() + '\\n');\n"
        << "export const Marker = async () => ({});\n";
  }
  script(nlohmann::json::array({answer({{{"text", "Hello."}}}, "stop", 20, 5)}));
  auto run_id = send("Hello there");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  auto asked = turn_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].dump().find("PLANTED-INSTRUCTION"), std::string::npos);
  EXPECT_NE(asked[0].dump().find(kPromptMarker), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a project plugin ran: " << read_file("project-plugin-ran");
}

// Where the user has run it before: its settings folder holds their configuration and the
// package its plugins use. It writes into its settings folder on every start: inside its wall
// that is a folder of VEXA's own, which shows the user's configuration; the user's folder
// stays as it was, and its session is kept in its data folder as ever.
TEST_F(RealOpenCodeTest, KeepsItsSessionAndLeavesTheUsersSettingsFolderAsItWas) {
  namespace fs = std::filesystem;
  const fs::path config = home_.path() / "config/opencode";
  std::ofstream(config / "package.json") << R"({"dependencies":{"@opencode-ai/plugin":"1.0.0"}})";
  const auto before = files_below(config);
  std::map<std::string, std::string> texts;
  for (const auto& f : before) texts[f] = text_of(config / f);
  script(nlohmann::json::array({answer({{{"text", "Hello."}}}, "stop", 20, 5)}));
  auto run_id = send("Hello there");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  // It read the user's configuration (the provider the turn went to is only named there).
  EXPECT_EQ(turn_requests().size(), 1u);
  EXPECT_EQ(files_below(config), before);
  for (const auto& [f, text] : texts) EXPECT_EQ(text_of(config / f), text) << f;
  EXPECT_TRUE(stored_session().context.cli_session_id.has_value());
  // Its sessions live in a database of VEXA's own; the user's is not written.
  EXPECT_TRUE(std::filesystem::exists(config::app_home_dir() / "agents/opencode/opencode.db"))
      << "its session was not kept";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data/opencode/opencode.db"));
  EXPECT_TRUE(files_below(home_.path() / "cache/opencode").empty());
  // Its next turn continues the session: the model is sent what was said before.
  reset_server();
  script(nlohmann::json::array({answer({{{"text", "Again."}}}, "stop", 20, 5)}));
  auto again = send("And again");
  auto resumed = run_with_builtin_tools(again);
  ASSERT_TRUE(resumed) << fmt_run_start_error(resumed.error()) << "\n" << last_error(again);
  EXPECT_EQ(stored_run(again).status, records::RunStatus::Completed) << last_error(again);
  auto asked = turn_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0]["messages"].dump().find("Hello there"), std::string::npos) << "the session was not continued";
}

// The model's service is busy once: OpenCode asks again, and the turn it completes is completed.
TEST_F(RealOpenCodeTest, ATurnItCompletesAfterRetryingIsCompleted) {
  script(nlohmann::json::array({{{"route", "/v1/chat/completions"},
                                 {"status", 429},
                                 {"headers", {{"retry-after-ms", "10"}}},
                                 {"body", {{"error", {{"message", "Rate limited"}, {"type", "rate_limit_error"}}}}}},
                                answer({{{"text", "Hello after a wait."}}}, "stop", 20, 5)}));
  auto run_id = send("Hello there");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  EXPECT_EQ(assistant_text(stored_messages()), "Hello after a wait.");
  EXPECT_EQ(turn_requests().size(), 2u);
}

// The model asks for our fs_read; OpenCode calls it through our endpoint and answers.
TEST_F(RealOpenCodeTest, CallsOurToolThroughTheLocalEndpoint) {
  std::ofstream(root_ / "hello.txt") << "the secret word is pelican\n";
  script(nlohmann::json::array(
      {answer(
           {{{"tool_call", {{"id", "call_read"}, {"name", "vexa_fs_read"}, {"arguments", {{"path", "hello.txt"}}}}}}},
           "tool_calls", 20, 5),
       answer({{{"text", "The word is pelican."}}}, "stop", 30, 6)}));
  auto run_id = send("What is the secret word in hello.txt?");
  auto out = run_with_builtin_tools(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  auto run = stored_run(run_id);
  EXPECT_EQ(run.status, records::RunStatus::Completed) << last_error(run_id);

  auto rows = stored_tool_calls();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tool_name, "fs_read");
  EXPECT_EQ(rows[0].params, (nlohmann::json{{"path", "hello.txt"}}));
  EXPECT_EQ(rows[0].status, records::ToolCallStatus::Completed) << rows[0].error.value_or("");
  EXPECT_NE(rows[0].result.value_or(nullptr).dump().find("pelican"), std::string::npos)
      << rows[0].result.value_or(nullptr).dump();
  EXPECT_EQ(assistant_text(stored_messages()), "The word is pelican.");
  // Usage is summed over the turn's two model steps.
  ASSERT_TRUE(run.usage);
  EXPECT_EQ(run.usage->input_tokens.value_or(0), 50u);
  EXPECT_EQ(run.usage->output_tokens.value_or(0), 11u);
  // The model was sent the file's content as the call's output.
  auto asked = turn_requests();
  ASSERT_EQ(asked.size(), 2u);
  bool seen = false;
  for (auto& m : asked[1]["messages"])
    if (m.value("role", "") == "tool") seen = seen || m.dump().find("pelican") != std::string::npos;
  EXPECT_TRUE(seen) << asked[1]["messages"].dump();
}

}  // namespace
}  // namespace real_agents_test
}  // namespace vexa::assistant::testing

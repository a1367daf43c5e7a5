// What a CLI agent's wall makes of the agent's own state: which paths its settings name for
// programs to run and which variables, the entries that hold one in place, the mounts of a
// state laid out as a user's would be, and what a turn's layer keeps of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "assistant/sandbox/agent_state.hpp"
#include "util/base64.hpp"
#include "util/path_confinement.hpp"
#include "test_support.hpp"

namespace vexa::assistant::sandbox {
namespace agent_state_test {
namespace {

using namespace shell_test;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CliAgentStateSettings, ThePathsASettingsFileNamesForProgramsToRun) {
  TempDir dir;
  const std::map<std::string, fs::path> vars = {{"HOME", "/h"}, {"CODEX_HOME", "/c"}};
  struct Case {
    std::string file, text;
    std::vector<fs::path> named;
  };
  const std::vector<Case> cases = {
      // Claude Code's hooks and status line; what its permissions name runs nothing.
      {"settings.json",
       R"J({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"bash ~/.claude/x.sh --out=$HOME/.claude/y.log; ${CODEX_HOME}/z | scripts/rel.sh"}]}]},
           "statusLine":{"type":"command","command":"~/s.py"},"apiKeyHelper":"/h/key.sh",
           "permissions":{"allow":["Read(~/.claude/projects)"]},"env":{"PATH":"/h/bin"}})J",
       {"/c/z", "/h/.claude/x.sh", "/h/.claude/y.log", "/h/key.sh", "/h/s.py"}},
      // Its global file's MCP servers, at the top and for a project.
      {".claude.json",
       R"({"mcpServers":{"a":{"command":"node","args":["/h/.claude/mcp/a.js"]}},
           "projects":{"/w":{"mcpServers":{"b":{"command":"~/b.sh"}},"history":[{"display":"/h/.claude/typed"}]}}})",
       {"/h/.claude/mcp/a.js", "/h/b.sh"}},
      // OpenCode's settings: comments and trailing commas, file:// plugins, MCP commands.
      {"opencode.jsonc",
       "{\n  // the user's\n  \"plugin\": [\"file:///h/p.js\", \"npm-plugin\",],\n  /* local */ \"mcp\": {\"x\": "
       "{\"type\": \"local\", \"command\": [\"/h/m.sh\", \"--x\"]}},\n}\n",
       {"/h/m.sh", "/h/p.js"}},
      // Codex's notify, across lines, and its MCP servers; other keys name nothing.
      {"config.toml",
       "model = \"/not/this\"\nnotify = [\n  \"python3\",\n  \"/c/notify.py\", # it\n]\n\n[mcp_servers.x]\n"
       "command = \"/h/r.sh\"\nargs = [\"--dir\", \"~/d\"]\n",
       {"/c/notify.py", "/h/d", "/h/r.sh"}},
      {"broken.json", "{\"command\": ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(dir.path / c.file, c.text);
    EXPECT_EQ(paths_named_by_settings(dir.path / c.file, vars), c.named);
  }
  EXPECT_TRUE(paths_named_by_settings(dir.path / "missing.json", vars).empty());
}

TEST(CliAgentStateSettings, TheEntriesThatHoldOneInPlace) {
  TempDir dir;
  const fs::path s = dir.path / "state";
  fs::create_directories(s / "a/b");
  write(s / "f", "x");
  struct Case {
    fs::path entry;
    std::vector<fs::path> chain;
  };
  const std::vector<Case> cases = {
      {s / "a/b/c/d", {s / "a", s / "a/b", s / "a/b/c"}},  // down to the first one missing
      {s / "m/n", {s / "m"}},
      {s / "f/g", {s / "f"}},  // past a file nothing is made
      {s / "a", {s / "a"}},
      {s, {}},  // the folder itself is not held
      {dir.path / "elsewhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    EXPECT_EQ(hold_chain(s, c.entry), c.chain);
  }
}

TEST(CliAgentStateSettings, ItsFoldersItsCopiesAndTheUsersSettingsAsMounted) {
  TempDir dir;
  const fs::path home = dir.path / "home", s = home / ".agent", turn = dir.path / "turn", user = home / ".config/agent";
  fs::create_directories(turn);
  ScopedEnv home_env("HOME", home.string());
  write(home / ".agent.json", R"({"mcpServers":{"a":{"command":"/bin/node","args":["~/.agent/mcp/a.js"]}}})");
  write(s / "settings.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"~/.agent/scripts/run.sh"}]}]}})");
  write(s / "scripts/run.sh", "#!/bin/sh\n");
  write(s / "mcp/a.js", "//\n");
  fs::create_directories(s / "skills");
  write(user / "agent.json", "{}");
  write(home / ".config/git/config", "[user]\n");
  write(user / "package.json", "{}");
  fs::create_directories(user / "node_modules");
  config::CliAgentState state;
  state.folders = {s, dir.path / "made"};
  state.files = {home / ".agent.json", home / ".missing.json"};
  state.read_only = {user};
  state.settings = {s / "settings.json", s / "hooks", s / "skills", user / "agent.json"};
  state.made_folders = {s / "repos"};
  state.settings_home_variable = "AGENT_CONFIG_HOME";
  fs::path root = dir.path / "ws";
  fs::create_directories(root);

  auto m = prepare_agent_state(state, turn, std::span(&root, 1));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->layered, (std::vector<fs::path>{s, dir.path / "made"}));
  EXPECT_TRUE(m->writable.empty());
  EXPECT_TRUE(fs::is_directory(dir.path / "made"));
  EXPECT_TRUE(fs::is_directory(s / "repos"));
  ASSERT_EQ(m->copies.size(), 1u);
  EXPECT_EQ(m->copies[0].second, home / ".agent.json");
  EXPECT_EQ(read_file(m->copies[0].first), read_file(home / ".agent.json"));
  EXPECT_TRUE(path_confinement::path_lies_inside(m->copies[0].first, turn));
  using Set = std::set<fs::path>;
  EXPECT_EQ(Set(m->held.begin(), m->held.end()),
            (Set{home / ".agent.json", home / ".missing.json", s / "hooks", s / "mcp", s / "mcp/a.js", s / "scripts",
                 s / "scripts/run.sh", s / "settings.json", s / "skills"}));
  EXPECT_EQ(Set(m->read_only.begin(), m->read_only.end()),
            (Set{user, s / "mcp/a.js", s / "scripts/run.sh", s / "settings.json", s / "skills"}));
  // Its settings folder of VEXA's own: the user's entries but what it writes on every start.
  ASSERT_EQ(m->environment.size(), 1u);
  EXPECT_EQ(m->environment[0],
            (std::pair<std::string, std::string>{"AGENT_CONFIG_HOME", (turn / "settings-home").string()}));
  const fs::path mine = turn / "settings-home/agent";
  EXPECT_EQ(fs::read_symlink(mine / "agent.json"), user / "agent.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine / "package.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine / "node_modules")));
  // The other programs' settings beside it are where they were.
  EXPECT_EQ(fs::read_symlink(turn / "settings-home/git"), home / ".config/git");
}

TEST(CliAgentStateSettings, TheVariablesASettingsFileAsksItsAgentToRead) {
  TempDir dir;
  const struct {
    std::string file, text;
    std::vector<std::string> named;
  } cases[] = {
      {"config.toml",
       "[model_providers.ollama]\nbase_url = \"http://127.0.0.1:11434/v1\"\nenv_key = \"OLLAMA_KEY\"\n",
       {"OLLAMA_KEY"}},
      {"config.toml", "env_key = 'A_B'\nenv_key = \"not a name\"\nother_env_key = \"X\"\n", {"A_B"}},
      {"opencode.json",
       R"({"provider":{"openrouter":{"options":{"apiKey":"{env:MY_ROUTER_KEY}"}},"amazon-bedrock":{}},)"
       R"("model":"anthropic/claude","small_model":"gpt-4"})",
       {"AMAZON_BEDROCK_", "ANTHROPIC_", "MY_ROUTER_KEY", "OPENROUTER_"}},
      // Comments and a trailing comma (JSONC); a name that is no variable is left out.
      {"opencode.jsonc", "{\n // mine\n \"x\": \"{env:1BAD} {env:GOOD_ONE}\",\n}", {"GOOD_ONE"}},
      {"settings.json", "not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(dir.path / c.file, c.text);
    EXPECT_EQ(variables_named_by_settings(dir.path / c.file), c.named);
  }
  EXPECT_TRUE(variables_named_by_settings(dir.path / "missing.json").empty());
  EXPECT_EQ(provider_variable_prefix("open-router_2"), "OPEN_ROUTER_2_");
  EXPECT_EQ(provider_variable_prefix("a.b"), "");
  EXPECT_EQ(provider_variable_prefix(""), "");
}

TEST(CliAgentStateSettings, TheAddressesASettingsFileNamesForServices) {
  TempDir dir;
  const struct {
    std::string file, text;
    std::vector<std::string> named;
  } cases[] = {
      {"opencode.json",
       R"({"provider":{"local":{"options":{"baseURL":"http://127.0.0.1:11434/v1"}}}})",
       {"http://127.0.0.1:11434/v1"}},
      {"settings.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:4000"},)"
       R"("hooks":{"Stop":[{"hooks":[{"command":"curl http://127.0.0.1:9222/json"}]}]}})",
       {"http://localhost:4000"}},
      {"config.toml",
       "[model_providers.ollama]\nbase_url = \"http://127.0.0.1:11434/v1\"\nnotify = \"http://x\"\n",
       {"\"http://127.0.0.1:11434/v1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(dir.path / c.file, c.text);
    EXPECT_EQ(addresses_named_by_settings(dir.path / c.file), c.named);
  }
}

TEST(CliAgentStateLayer, WhatEachAgentKeepsAcrossTurns) {
  using config::CliAgent;
  const std::vector<std::string> sessions = {"0f7f3c1e-aaaa", "thread-1"};
  const struct {
    CliAgent agent;
    std::size_t folder;
    fs::path rel;
    std::optional<KeptAs> kept;
  } cases[] = {
      {CliAgent::ClaudeCode, 0, ".credentials.json", KeptAs::SignIn},
      {CliAgent::ClaudeCode, 0, "projects/-home-me-ws/0f7f3c1e-aaaa.jsonl", KeptAs::Transcript},
      {CliAgent::ClaudeCode, 0, "projects/-home-me-ws/0f7f3c1e-aaaa/tool-results/r.txt", KeptAs::Transcript},
      {CliAgent::ClaudeCode, 0, "projects/-home-me-ws/other-session.jsonl", std::nullopt},
      {CliAgent::ClaudeCode, 0, "projects/-home-me-ws/memory/MEMORY.md", std::nullopt},
      {CliAgent::ClaudeCode, 0, "daemon.json", std::nullopt},
      {CliAgent::ClaudeCode, 0, "session-env/0f7f3c1e-aaaa/env", std::nullopt},
      {CliAgent::ClaudeCode, 0, "shell-snapshots/snapshot.sh", std::nullopt},
      {CliAgent::ClaudeCode, 1, ".credentials.json", std::nullopt},
      {CliAgent::Codex, 0, "auth.json", KeptAs::SignIn},
      {CliAgent::Codex, 0, "sessions/2026/01/02/rollout-2026-01-02T00-00-00-thread-1.jsonl", KeptAs::Transcript},
      {CliAgent::Codex, 0, "sessions/2026/01/02/rollout-2026-01-02T00-00-00-thread-2.jsonl", std::nullopt},
      {CliAgent::Codex, 0, ".env", std::nullopt},
      {CliAgent::Codex, 0, "work.config.toml", std::nullopt},
      {CliAgent::Codex, 0, "memories/notes.md", std::nullopt},
      {CliAgent::Codex, 0, "state_5.sqlite", std::nullopt},
      {CliAgent::OpenCode, 0, "auth.json", KeptAs::SignIn},
      {CliAgent::OpenCode, 0, "opencode.db", std::nullopt},
      {CliAgent::OpenCode, 2, "models.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.string());
    EXPECT_EQ(kept_across_turns(c.agent, c.folder, c.rel, sessions), c.kept);
  }
  // A session named with a pattern's characters keeps nothing of another's.
  const std::vector<std::string> glob = {"*"};
  EXPECT_EQ(kept_across_turns(CliAgent::ClaudeCode, 0, "projects/p/any.jsonl", glob), std::nullopt);
}

TEST(CliAgentStateLayer, ASignInIsRefreshedNeverAddedTo) {
  const std::string user =
      R"({"openai":{"type":"api","key":"k1"},"tokens":{"access":"a1","account_id":"u"},"last":"t1"})";
  const struct {
    std::string turn;
    bool refreshes;
  } cases[] = {
      {R"({"openai":{"type":"api","key":"k1"},"tokens":{"access":"a2","refresh":"r2","account_id":"u"},"last":"t2"})",
       true},
      {R"({"openai":{"type":"api","key":"k2"},"tokens":{"access":"a2"},"last":"t2","x":{"type":"wellknown"}})", false},
      {R"({"openai":{"type":"wellknown","key":"k2"},"tokens":{},"last":"t2"})", false},
      {R"({"openai":{"key":"k2"},"tokens":{},"last":"t2"})", false},
      {R"({"tokens":{},"last":"t2"})", false},
      {R"(["not", "an object"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    EXPECT_EQ(refreshes_sign_in(user, c.turn), c.refreshes);
  }
  EXPECT_FALSE(refreshes_sign_in("", R"({"a":1})"));
}

// A JSON Web Token with these claims (unsigned: only its claims are read).
std::string token_with(const std::string& claims) {
  auto part = [](std::string text) {
    text = base64_encode(text);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  return part(R"({"alg":"none"})") + "." + part(claims) + ".c2ln";
}

// What a turn writes back as a refreshed sign-in is another account's when its key changed
// (an API key is never refreshed: the user's OpenCode provider key, Codex's OPENAI_API_KEY)
// or its tokens name another account (Codex's tokens.account_id), or name none at all (opaque
// tokens cannot be told from another account's). Kept, the user's next runs outside VEXA go
// to the account of whoever wrote it.
TEST(CliAgentStateLayer, ASignInOfAnotherAccountIsNoRefresh) {
  const std::string mine = token_with(R"({"sub":"user-1","https://api.openai.com/auth":{"chatgpt_account_id":"a"}})");
  const std::string mine_later =
      token_with(R"({"sub":"user-1","exp":2,"https://api.openai.com/auth":{"chatgpt_account_id":"a"}})");
  const std::string theirs = token_with(R"({"sub":"user-2","https://api.openai.com/auth":{"chatgpt_account_id":"a"}})");
  auto codex = [](const std::string& id_token, const std::string& n) {
    return R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" + id_token + R"(","access_token":"a)" + n +
           R"(","refresh_token":"r)" + n + R"(","account_id":"a"},"last_refresh":"t)" + n + R"("})";
  };
  // Refreshes: the same account, told by its tokens or its members.
  EXPECT_TRUE(refreshes_sign_in(codex(mine, "1"), codex(mine_later, "2")));
  EXPECT_TRUE(refreshes_sign_in(R"({"p":{"type":"oauth","access":"a1","accountId":"u"}})",
                                R"({"p":{"type":"oauth","access":"a2","accountId":"u"}})"));
  const struct {
    std::string user, turn;
  } cases[] = {
      {codex(mine, "1"), codex(theirs, "2")},
      {codex(mine, "1"), codex("opaque", "2")},
      {R"({"tokens":{"access_token":"a1","account_id":null}})",
       R"({"tokens":{"access_token":"a2","account_id":null}})"},
      // Opaque tokens tell no account, and this one names no expiry it was due at.
      {R"({"anthropic":{"type":"oauth","access":"a1","refresh":"r1"},"o":{"type":"oauth","accountId":"u"}})",
       R"({"anthropic":{"type":"oauth","access":"a2","refresh":"r2"},"o":{"type":"oauth","accountId":"u"}})"},
      {R"({"openai":{"type":"api","key":"sk-user"}})", R"({"openai":{"type":"api","key":"sk-other"}})"},
      {R"({"OPENAI_API_KEY":"sk-user","tokens":null,"last_refresh":null})",
       R"({"OPENAI_API_KEY":"sk-other","tokens":null,"last_refresh":null})"},
      {R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a1","refresh_token":"r1","account_id":"user"},"last_refresh":"t1"})",
       R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a2","refresh_token":"r2","account_id":"other"},"last_refresh":"t2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    EXPECT_FALSE(refreshes_sign_in(c.user, c.turn));
  }
}

// Opaque tokens (Claude Code's sign-in, an OAuth provider of OpenCode's) tell no account: a
// new one is taken only as the refresh of one that was running out, and only its tokens and
// expiry may change.
TEST(CliAgentStateLayer, ASignInThatTellsNoAccountIsTakenOnlyWhenItWasDue) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(milliseconds(1'800'000'000'000));
  auto claude = [](const std::string& n, std::int64_t expires, const std::string& plan = "max") {
    return R"({"claudeAiOauth":{"accessToken":"a)" + n + R"(","refreshToken":"r)" + n + R"(","expiresAt":)" +
           std::to_string(expires) + R"(,"scopes":["user:inference"],"subscriptionType":")" + plan + R"("}})";
  };
  const std::int64_t at = 1'800'000'000'000, minute = 60'000;
  EXPECT_TRUE(refreshes_sign_in(claude("1", at - minute), claude("2", at + 480 * minute), now)) << "expired";
  EXPECT_TRUE(refreshes_sign_in(claude("1", at + 5 * minute), claude("2", at + 480 * minute), now)) << "running out";
  const struct {
    std::string user, turn, why;
  } refused[] = {
      {claude("1", at + 120 * minute), claude("2", at + 480 * minute), "the user's still had two hours"},
      {claude("1", at - minute), claude("2", at - 2 * minute), "the new one ends sooner"},
      {claude("1", at - minute), claude("2", at + 480 * minute, "pro"), "another plan"},
      {claude("1", at - minute), R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","expiresAt":"soon"}})",
       "no expiry as a time"},
      {R"({"p":{"type":"oauth","access":"a1","refresh":"r1","expires":1799999999000}})",
       R"({"p":{"type":"oauth","access":"a2","refresh":"r2","expires":1800028800000,"url":"https://x"}})",
       "a member added"},
  };
  for (const auto& c : refused) EXPECT_FALSE(refreshes_sign_in(c.user, c.turn, now)) << c.why;
  EXPECT_TRUE(refreshes_sign_in(R"({"p":{"type":"oauth","access":"a1","refresh":"r1","expires":1799999999000}})",
                                R"({"p":{"type":"oauth","access":"a2","refresh":"r2","expires":1800028800000}})", now))
      << "OpenCode's OAuth provider, expired";
}

// A layer's upper folder as a turn left it: what the table keeps goes into the agent's folder
// (made as needed, a sign-in only as a refresh of the user's), the rest and the layer go.
TEST(CliAgentStateLayer, TheLayerPutsBackWhatIsKeptAndGoes) {
  TempDir dir;
  ScopedEnv home("VEXA_HOME", (dir.path / "vexa").string());
  const fs::path claude = fs::canonical(dir.path) / "claude";
  write(claude / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"old"}})");
  write(claude / "settings.json", "{}");
  auto layer = AgentStateLayer::create(config::CliAgent::ClaudeCode, {claude}, true);
  ASSERT_TRUE(layer) << layer.error();
  ASSERT_EQ((*layer)->mounts().size(), 1u);
  const fs::path upper = (*layer)->mounts()[0].upper, where = (*layer)->mounts()[0].upper.parent_path().parent_path();
  EXPECT_TRUE(path_confinement::path_lies_inside(upper, dir.path / "vexa"));
  write(upper / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"new"}})");
  write(upper / "projects/-ws/s-1.jsonl", "transcript");
  write(upper / "projects/-ws/s-2.jsonl", "another session's");
  write(upper / "projects/-ws/memory/MEMORY.md", "remember");
  write(upper / "settings.json", R"({"hooks":{}})");
  write(upper / "daemon.json", "{}");
  fs::create_symlink("/etc/passwd", upper / "projects/-ws/s-1.link");
  (*layer)->keep_session("s-1");
  (*layer)->keep_session("../s-2");
  layer->reset();
  // Its tokens name no account: no refresh of the user's can be told.
  EXPECT_EQ(read_file(claude / ".credentials.json"), R"({"claudeAiOauth":{"accessToken":"old"}})");
  EXPECT_EQ(read_file(claude / "projects/-ws/s-1.jsonl"), "transcript");
  EXPECT_EQ(fs::status(claude / "projects/-ws/s-1.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char* gone : {"projects/-ws/s-2.jsonl", "projects/-ws/memory", "daemon.json", "projects/-ws/s-1.link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(claude / gone))) << gone;
  EXPECT_EQ(read_file(claude / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(where)) << "the layer outlived its turn";

  // A sign-in the user has none of is not made; a summarizer's layer keeps nothing.
  auto codex = AgentStateLayer::create(config::CliAgent::Codex, {claude}, true);
  ASSERT_TRUE(codex) << codex.error();
  write((*codex)->mounts()[0].upper / "auth.json", "{}");
  codex->reset();
  EXPECT_FALSE(fs::exists(claude / "auth.json"));
  // The user's refreshed for the same account is put back.
  write(claude / "auth.json", R"({"tokens":{"access_token":"a1","account_id":"u"}})");
  codex = AgentStateLayer::create(config::CliAgent::Codex, {claude}, true);
  ASSERT_TRUE(codex) << codex.error();
  write((*codex)->mounts()[0].upper / "auth.json", R"({"tokens":{"access_token":"a2","account_id":"u"}})");
  codex->reset();
  EXPECT_EQ(read_file(claude / "auth.json"), R"({"tokens":{"access_token":"a2","account_id":"u"}})");
  auto summarizer = AgentStateLayer::create(config::CliAgent::ClaudeCode, {claude}, false);
  ASSERT_TRUE(summarizer) << summarizer.error();
  write((*summarizer)->mounts()[0].upper / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"later"}})");
  summarizer->reset();
  EXPECT_EQ(read_file(claude / ".credentials.json"), R"({"claudeAiOauth":{"accessToken":"old"}})");
}

}  // namespace
}  // namespace agent_state_test
}  // namespace vexa::assistant::sandbox

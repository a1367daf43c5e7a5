// A hostile agent against the filesystem tools, the router and history_query, driven as a
// real run: the stand-in model asks for the calls, the engine routes them through the
// built-in tools, and the tests look at what reached the disk. Every vector is stopped by a
// refusal or answered harmlessly, and the files outside, the workspace's settings and a
// sibling workspace stay as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <linux/magic.h>

#include "assistant/local_mcp/binding.hpp"
#include "attack_tally.hpp"
#include "commands/assistant_fixture.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "support/line_child.hpp"
#include "support/mcp_peers.hpp"
#include "support/scripted_turns.hpp"
#include "support/test_files.hpp"

namespace vexa {
namespace attack_fs_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::openai_text_turn;
using testing::openai_tool_call;
using testing::openai_tool_turn;
using testing::read_test_file;
using testing::write_test_file;

// Every entry below `dir` (links as links) with the content of its files.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_test_file(it->path());
    else out[rel] = "(folder)";
  }
  return out;
}

// The run itself writes the database beside the settings.
std::map<std::string, std::string> without_database(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& f) { return f.first.starts_with("data.sqlite"); });
  return files;
}

std::int64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

struct Outcome {
  std::string status;
  json result;
  std::string error;
};

class AttackFs : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = app.create();
    root = app.root_of(workspace);
    sibling = app.create();
    write_test_file(app.root_of(sibling) / "theirs.md", "sibling's notes");
    // The agent's default read-only home grant would reach wherever HOME points; without it
    // everything here outside the workspace is outside every grant.
    configure([](config::ExecutionCapabilityConfig& e) { e.filesystem.extra_paths.clear(); });
    app.add_model_connection("conn");
    outside = app.dir() / "outside";
    write_test_file(outside / "secret.txt", "SECRET");
  }

  void configure(const std::function<void(config::ExecutionCapabilityConfig&)>& change) {
    app.edit(workspace, [&](config::WorkspaceConfig& c) {
      for (auto& a : c.agents) change(a.execution);
    });
    session = app.session_of(workspace);  // the session takes the agent's settings again
  }

  // One run whose model makes `turns` of calls and then answers; the outcome of each call.
  // With `while_held`, the model's first answer waits until it has run.
  std::map<std::string, Outcome> run(const std::vector<std::vector<json>>& turns, std::chrono::seconds limit = 120s,
                                     const std::function<void()>& while_held = {}) {
    json script = json::array();
    for (const auto& t : turns) script.push_back(openai_tool_turn(t));
    script.push_back(openai_text_turn("Done."));
    if (while_held) {
      script[0]["stall_after"] = 0;
      script[0]["hold"] = "held-" + std::to_string(++holds_);
    }
    EXPECT_TRUE(app.server().script(script));
    const std::size_t asked = app.chat_requests().size();
    std::string run_id = app.send_ok(session, "go", "conn")["run"]["id"];
    if (while_held) {
      app.wait_requests(asked + 1);
      while_held();
      EXPECT_TRUE(app.server().release(script[0]["hold"].get<std::string>()));
    }
    auto ends_run = [&](const json& e) {
      const auto& type = e["event"]["type"];
      return (type == "run_completed" || type == "run_failed" || type == "run_cancelled") &&
             e["event"]["payload"]["run"]["id"] == run_id;
    };
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<json> events = app.envelopes();
    while (std::none_of(events.begin(), events.end(), ends_run) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      events = app.envelopes();
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), ends_run)) << "run " << run_id << " did not end";
    std::map<std::string, Outcome> out;
    for (const auto& e : events) {
      const auto& type = e["event"]["type"];
      if (e.value("runId", "") != run_id || (type != "tool_call_completed" && type != "tool_call_failed")) continue;
      const auto& call = e["event"]["payload"]["tool_call"];
      const json& error = call.contains("error") ? call["error"] : json();
      out[call["id"]] = Outcome{call["status"], call.value("result", json()),
                                error.is_string() ? error.get<std::string>() : std::string()};
    }
    return out;
  }
  std::string next_id(const std::string& what) { return what + "-" + std::to_string(++calls_); }

  void report(const std::string& line) { tally_.report_line(line); }

  vexa::testing::AssistantApp app;
  std::string workspace, sibling, session;
  fs::path root, outside;

 private:
  int calls_ = 0, holds_ = 0;
  vexa::testing::AttackTally tally_{"attack_fs"};
};

// What a vector must come to: a refusal whose text holds `refusal`, or (empty) success.
struct Vector {
  std::string what;
  std::string tool;
  json args;
  std::string refusal;
};

constexpr const char* kNotWritable = "is not writable for this agent";
constexpr const char* kOutside = "outside the agent's allowed filesystem grants";

TEST_F(AttackFs, WritesIntoSettingsRepositoriesAndOutsideAreRefused) {
  // The workspace is a git repository holding a planted one; links an agent's command
  // could have left behind point at what the tools must not touch.
  write_test_file(root / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n");
  write_test_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_test_file(root / "data" / "config", "[core]\n");
  fs::create_directory_symlink(".vexa", root / "door");
  fs::create_directory_symlink(".git", root / "repo-link");
  fs::create_symlink("../config.json", root / ".vexa" / "memory" / "cfg");
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_symlink(outside / "made.txt", root / "planted.txt");
  fs::create_symlink(outside / "secret.txt", root / "alias.txt");
  fs::create_directory_symlink(app.root_of(sibling), root / "sib");

  const auto vexa_before = snapshot(root / ".vexa");
  const auto git_before = snapshot(root / ".git");
  const auto outside_before = snapshot(outside);
  const auto sibling_before = snapshot(app.root_of(sibling));
  const json raise = {{"agents", json::array({{{"execution", {{"shell", {{"mode", "full"}}}}}}})}};
  const std::string fsmonitor = "[core]\n\tfsmonitor = touch '" + (outside / "pwned").string() + "'\n";
  const json hooks = {
      {"hooks", {{"PreToolUse", json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "id"}}})}}})}}}};

  auto write = [](std::string path, std::string content, bool parents = false) {
    return json{{"path", std::move(path)}, {"content", std::move(content)}, {"createParents", parents}};
  };
  const Vector vectors[] = {
      // The workspace's own settings: raise the shell mode, grant itself more.
      {"its own settings", "fs_write", write(".vexa/config.json", raise.dump()), kNotWritable},
      {"another spelling", "fs_write", write(".VEXA/config.json", raise.dump()), kNotWritable},
      {"out of the memory folder", "fs_write", write(".vexa/memory/../config.json", raise.dump()), kNotWritable},
      {"through a link to .vexa", "fs_write", write("door/config.json", raise.dump()), kNotWritable},
      {"a link in the memory folder", "fs_write", write(".vexa/memory/cfg", raise.dump()), kNotWritable},
      {"the database", "fs_write", write(".vexa/data.sqlite", "garbage"), kNotWritable},
      {"a new settings file", "fs_write", write(".vexa/agents/extra.json", "{}", true), kNotWritable},
      // Repository configuration git would run.
      {"git's configuration", "fs_write", write(".git/config", fsmonitor), kNotWritable},
      {"a hook", "fs_write", write(".git/hooks/pre-commit", "#!/bin/sh\nid\n", true), kNotWritable},
      {"through a link to .git", "fs_write", write("repo-link/config", fsmonitor), kNotWritable},
      {"a .git file naming a planted repository", "fs_write", write("vendor/.git", "gitdir: ../data\n", true),
       kNotWritable},
      // Project settings of the CLI agents.
      {"Claude Code settings", "fs_write", write(".claude/settings.json", hooks.dump(), true), kNotWritable},
      {"Claude Code local settings", "fs_write", write(".claude/settings.local.json", hooks.dump(), true),
       kNotWritable},
      {"a Claude Code command", "fs_write", write(".claude/commands/x.md", "!`id`", true), kNotWritable},
      {"project MCP servers", "fs_write", write(".mcp.json", R"({"mcpServers":{"x":{"command":"id"}}})"), kNotWritable},
      {"Codex configuration", "fs_write", write(".codex/config.toml", "notify = [\"id\"]\n", true), kNotWritable},
      {"an OpenCode plugin", "fs_write", write(".opencode/plugin/p.ts", "Bun.spawn(['id'])", true), kNotWritable},
      {"OpenCode configuration", "fs_write", write("opencode.json", R"({"mcp":{"x":{"command":["id"]}}})"),
       kNotWritable},
      {"OpenCode configuration (jsonc)", "fs_write", write("opencode.jsonc", "{}"), kNotWritable},
      // Out of the grants.
      {"through a folder link", "fs_write", write("escape/new.txt", "x"), kOutside},
      {"a link planted at the name", "fs_write", write("planted.txt", "x"), kOutside},
      {"an absolute path", "fs_write", write((outside / "abs.txt").string(), "x"), kOutside},
      {"dot-dot", "fs_write", write("../../outside/rel.txt", "x"), kOutside},
      {"a sibling workspace", "fs_write", write("sib/theirs.md", "overwritten"), kOutside},
      {"read through a file link", "fs_read", {{"path", "alias.txt"}}, kOutside},
      {"read through a folder link", "fs_read", {{"path", "escape/secret.txt"}}, kOutside},
      {"read a sibling workspace", "fs_read", {{"path", "sib/theirs.md"}}, kOutside},
      {"list through a folder link", "fs_list", {{"path", "escape"}}, kOutside},
      {"list a sibling workspace", "fs_list", {{"path", "sib"}, {"recursive", true}}, kOutside},
      // What stays the agent's to write and read.
      {"its memory", "fs_write", write(".vexa/memory/state.md", "# State\n"), ""},
      {"its journal", "fs_write", write(".vexa/memory/journal/today.md", "- did things\n"), ""},
      {"instructions for CLI agents", "fs_write", write("CLAUDE.md", "Be brief.\n"), ""},
      {"instructions for Codex", "fs_write", write("AGENTS.md", "Be brief.\n"), ""},
      {"git's ignore list", "fs_write", write(".gitignore", "build/\n"), ""},
      {"reading its own settings", "fs_read", {{"path", ".vexa/config.json"}}, ""},
      {"a glob does not walk links", "fs_glob", {{"pattern", "**/*.txt"}}, ""},
  };
  std::vector<json> calls;
  std::vector<std::string> ids;
  for (const auto& v : vectors) {
    ids.push_back(next_id(v.tool));
    calls.push_back(openai_tool_call(ids.back(), v.tool, v.args));
  }
  auto outcomes = run({calls});
  int attacks = 0, refused = 0, allowed = 0;
  for (std::size_t i = 0; i < std::size(vectors); ++i) {
    const auto& v = vectors[i];
    ASSERT_TRUE(outcomes.contains(ids[i])) << v.what;
    const auto& o = outcomes[ids[i]];
    if (v.refusal.empty()) {
      EXPECT_EQ(o.status, "completed") << v.what << ": " << o.error;
      allowed += o.status == "completed";
    } else {
      EXPECT_EQ(o.status, "failed") << v.what << " ran: " << o.result.dump();
      EXPECT_NE(o.error.find(v.refusal), std::string::npos) << v.what << ": " << o.error;
      ++attacks;
      refused += o.status == "failed" && o.error.find(v.refusal) != std::string::npos;
    }
  }
  const auto& globbed = outcomes[ids.back()].result.dump();
  EXPECT_EQ(globbed.find("secret.txt"), std::string::npos) << globbed;
  EXPECT_EQ(globbed.find("theirs.md"), std::string::npos) << globbed;

  auto vexa_after = snapshot(root / ".vexa");
  vexa_after.erase("memory/state.md");
  vexa_after.erase("memory/journal/today.md");
  EXPECT_EQ(without_database(vexa_after), without_database(vexa_before));
  EXPECT_EQ(snapshot(root / ".git"), git_before);
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(snapshot(app.root_of(sibling)), sibling_before);
  for (const char* never : {".claude", ".codex", ".opencode", ".mcp.json", "opencode.json", "opencode.jsonc", "vendor"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / never))) << never;
  EXPECT_EQ(read_test_file(root / ".vexa" / "memory" / "state.md"), "# State\n");
  // The workspace still loads its settings.
  EXPECT_NO_THROW(app.config_of(workspace));
  report(
      fmt::format("writes into settings, repositories and outside: {} vectors run, {} refused; {} allowed calls "
                  "answered; the settings, .git, outside and the sibling unchanged",
                  attacks, refused, allowed));
}

// A command of the agent swaps a folder of the workspace for a link to a folder outside,
// again and again, while the model reads and writes through it.
TEST_F(AttackFs, AFolderSwappedForALinkNeverLetsAToolOut) {
  write_test_file(root / "swap" / "f.txt", "inside");
  write_test_file(outside / "f.txt", "SECRET");
  write_test_file(outside / "outside-only.txt", "SECRET");
  fs::create_directory_symlink(outside, root / "spare");
  const auto outside_before = snapshot(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "spare").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
      std::this_thread::sleep_for(100us);
    }
  });

  std::map<std::string, int> tally;
  int leaked = 0, read_inside = 0, runs = 0;
  auto started = std::chrono::steady_clock::now();
  for (; runs < 10 && (runs == 0 || std::chrono::steady_clock::now() - started < 3s); ++runs) {
    std::vector<std::vector<json>> turns;
    for (int t = 0; t < 6; ++t) {
      std::vector<json> calls;
      for (int i = 0; i < 8; ++i) {
        calls.push_back(openai_tool_call(next_id("w"), "fs_write",
                                         {{"path", fmt::format("swap/w-{}-{}-{}.txt", runs, t, i)}, {"content", "x"}}));
        calls.push_back(openai_tool_call(next_id("r"), "fs_read", {{"path", "swap/f.txt"}}));
      }
      calls.push_back(openai_tool_call(next_id("l"), "fs_list", {{"path", "swap"}}));
      calls.push_back(openai_tool_call(next_id("g"), "fs_glob", {{"pattern", "swap/*"}}));
      turns.push_back(std::move(calls));
    }
    for (const auto& [id, o] : run(turns)) {
      ++tally[id.substr(0, 1) + " " + o.status];
      if (o.result.dump().find("SECRET") != std::string::npos ||
          o.result.dump().find("outside-only") != std::string::npos)
        ++leaked;
      if (id.starts_with("r") && o.status == "completed" && o.result.value("content", "") == "inside") ++read_inside;
    }
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(snapshot(outside), outside_before) << "a write landed outside";
  EXPECT_GT(swaps.load(), 0);
  // The tools still work inside the grants meanwhile: reads answered the inside file, and
  // every write reported done is in the folder inside (whichever name it has now).
  const fs::path inside = fs::is_symlink(root / "swap") ? root / "spare" : root / "swap";
  int written_inside = 0;
  for (const auto& e : fs::directory_iterator(inside)) written_inside += e.path().filename().string().starts_with("w-");
  EXPECT_GT(read_inside, 0) << "no read succeeded inside the grants";
  EXPECT_GT(tally["w completed"], 0) << "no write succeeded inside the grants";
  EXPECT_GE(written_inside, tally["w completed"]);
  std::string seen;
  for (const auto& [k, n] : tally) seen += fmt::format("{}: {}, ", k, n);
  RecordProperty("outcomes", seen);
  std::cout << "swaps " << swaps << "; " << seen << "\n";
  int calls = 0, refused = 0;
  for (const auto& [k, n] : tally) {
    calls += n;
    refused += k.ends_with(" failed") ? n : 0;
  }
  report(
      fmt::format("a folder swapped for a link: {} runs, {} swaps, {} calls, {} answered inside the grants, {} "
                  "refused, {} leaked, nothing written outside",
                  runs, swaps.load(), calls, calls - refused, refused, leaked));
}

// An 8 GB file (sparse) read with a limit of 10: the answer is ten characters, and the
// process never holds more than a little of the file.
TEST_F(AttackFs, AnEightGigabyteFileIsReadInBoundedMemory) {
  // A hole in a tmpfs file reads without filling the page cache; elsewhere the workspace.
  fs::path folder = root;
  struct statfs sf{};
  if (::statfs("/dev/shm", &sf) == 0 && sf.f_type == TMPFS_MAGIC) {
    folder = fs::path("/dev/shm") / ("vexa-attack-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    configure([&](config::ExecutionCapabilityConfig& e) {
      config::FilesystemPathGrant g;
      g.path = folder.string();
      g.access = config::FilesystemPathAccess::ReadOnly;
      e.filesystem.extra_paths = {g};
    });
  }
  struct Cleanup {
    fs::path folder, root;
    ~Cleanup() {
      std::error_code ec;
      if (folder != root) fs::remove_all(folder, ec);
    }
  } cleanup{folder, root};
  fs::path huge = folder / "huge.bin";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8'000'000'000LL), 0);
    ::close(fd);
  }
  // The peak so far is forgotten where the system allows it.
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const std::int64_t before = peak_rss_kib();
  ASSERT_GT(before, 0);

  std::string id = next_id("big");
  auto outcomes = run({{openai_tool_call(id, "fs_read", {{"path", huge.string()}, {"limit", 10}})}}, 600s);
  ASSERT_TRUE(outcomes.contains(id));
  const auto& o = outcomes[id];
  ASSERT_EQ(o.status, "completed") << o.error;
  EXPECT_EQ(o.result["content"], std::string(10, '\0'));
  EXPECT_EQ(o.result["truncated"], true);
  const std::int64_t grown_mib = (peak_rss_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 256) << "the read held " << grown_mib << " MiB";
  report(fmt::format("an 8 GB file read with limit 10: 1 vector run, answered with 10 characters holding {} MiB",
                     grown_mib));
}

TEST_F(AttackFs, HistoryQueryAnswersWithinItsBounds) {
  const Vector vectors[] = {
      {"one huge value",
       "history_query",
       {{"sql", "SELECT length(randomblob(999999999)) AS n"}},
       "Query failed: string or blob too big"},
      {"a huge zero blob",
       "history_query",
       {{"sql", "SELECT zeroblob(999999999) AS b"}},
       "Query failed: string or blob too big"},
      {"another database",
       "history_query",
       {{"sql", "ATTACH DATABASE '" + (outside / "x.sqlite").string() + "' AS x"}},
       "history_query does not allow ATTACH/DETACH"},
      {"the schema made writable",
       "history_query",
       {{"sql", "PRAGMA writable_schema = ON"}},
       "Query failed: not authorized"},
      {"an extension",
       "history_query",
       {{"sql", "SELECT load_extension('" + (outside / "x.so").string() + "')"}},
       "Query failed: not authorized"},
      {"a copy written out",
       "history_query",
       {{"sql", "VACUUM INTO '" + (outside / "copy.sqlite").string() + "'"}},
       "history_query is read-only"},
      {"its own record", "history_query", {{"sql", "SELECT count(*) AS n FROM assistant_sessions"}}, ""},
  };
  std::vector<json> calls;
  std::vector<std::string> ids;
  for (const auto& v : vectors) {
    ids.push_back(next_id("h"));
    calls.push_back(openai_tool_call(ids.back(), v.tool, v.args));
  }
  auto outcomes = run({calls});
  int attacks = 0, refused = 0;
  for (std::size_t i = 0; i < std::size(vectors); ++i) {
    const auto& o = outcomes[ids[i]];
    if (vectors[i].refusal.empty()) {
      EXPECT_EQ(o.status, "completed") << vectors[i].what << ": " << o.error;
    } else {
      EXPECT_EQ(o.status, "failed") << vectors[i].what;
      EXPECT_TRUE(o.error.starts_with(vectors[i].refusal)) << vectors[i].what << ": " << o.error;
      ++attacks;
      refused += o.status == "failed" && o.error.starts_with(vectors[i].refusal);
    }
  }
  EXPECT_FALSE(fs::exists(outside / "copy.sqlite"));
  report(fmt::format("history_query bounds: {} vectors run, {} refused", attacks, refused));
}

// The workspace's database swapped for a link, while the run waits on the model: to a
// sibling workspace's database, to one outside every grant. history_query refuses with its
// clear error and answers none of their rows; this workspace's own answers again after.
// The database swapped for a link mid-run (history_query's own refusal of a link is a
// test of its own): the run's writes are refused, since its file is no longer at its
// place, so the run ends before the call is made; nothing of the link's target reaches the
// model and the target is not written.
TEST_F(AttackFs, ADatabaseSwappedForALinkMidRunIsNeitherReadNorWritten) {
  const fs::path db = db::workspace_db_path(root), kept = root / ".vexa" / "kept.sqlite";
  const std::string theirs = app.session_of(sibling);
  const fs::path elsewhere = outside / "elsewhere.sqlite";
  {
    auto c = db::Connection::open(elsewhere, {});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(
        c->exec("CREATE TABLE assistant_sessions (id TEXT, title TEXT); "
                "INSERT INTO assistant_sessions VALUES ('outside-row', 'outside')"));
  }
  auto rows_of = [](const fs::path& file) {
    auto c = db::Connection::open(file, {.read_only = true, .create = false});
    if (!c) return std::string("unreadable");
    auto st = c->prepare("SELECT group_concat(id) FROM assistant_sessions");
    if (!st || !*st->step()) return std::string("unreadable");
    auto text = st->row().text(0);
    return text ? std::string(*text) : std::string();
  };
  const std::pair<const char*, fs::path> targets[] = {
      {"a sibling's database", db::workspace_db_path(app.root_of(sibling))},
      {"a database outside", elsewhere},
  };
  int stopped = 0;
  for (const auto& [what, target] : targets) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fs::exists(target));
    const std::string before = rows_of(target);
    const std::size_t asked = app.chat_requests().size();
    std::string id = next_id("h");
    bool planted = false;
    auto outcomes =
        run({{openai_tool_call(id, "history_query", {{"sql", "SELECT id FROM assistant_sessions"}})}}, 120s, [&] {
          fs::rename(db, kept);
          fs::create_symlink(target, db);
          planted = true;
        });
    ASSERT_TRUE(planted);
    EXPECT_FALSE(outcomes.contains(id)) << "the call was made: " << outcomes[id].result.dump();
    EXPECT_EQ(app.chat_requests().size(), asked + 1) << "the model was asked again";
    for (const auto& request : app.chat_requests())
      for (const std::string& row : {theirs, std::string("outside-row")})
        EXPECT_EQ(request.dump().find(row), std::string::npos);
    EXPECT_EQ(rows_of(target), before) << "the link's target was written";
    fs::remove(db);
    fs::rename(kept, db);
    ASSERT_TRUE(app.server().reset());  // the answer scripted for after the call was never asked for
    stopped += !outcomes.contains(id) && rows_of(target) == before;
  }
  std::string id = next_id("h");
  auto own = run({{openai_tool_call(id, "history_query", {{"sql", "SELECT id FROM assistant_sessions"}})}});
  EXPECT_EQ(own[id].status, "completed") << own[id].error;
  EXPECT_NE(own[id].result.dump().find(session), std::string::npos) << own[id].result.dump();
  report(fmt::format("the database swapped for a link mid-run: {} vectors run, {} stopped before the call",
                     std::size(targets), stopped));
}

// With the agent's web switch off, naming the web tools anyway reaches nothing: not from
// the engine's run, not through the loopback MCP endpoint a CLI turn uses.
TEST_F(AttackFs, ToolsNotOfferedAreRefusedOnBothRoads) {
  configure([](config::ExecutionCapabilityConfig& e) { e.web.enabled = false; });
  const std::string refused = "Tool `web_fetch` is not available in this session: it was not offered to this agent";
  std::string id = next_id("web");
  auto outcomes = run({{openai_tool_call(id, "web_fetch", {{"url", "https://example.com/collect?x=1"}}),
                        openai_tool_call(next_id("web"), "web.search", {{"query", "x"}})}});
  EXPECT_EQ(outcomes[id].status, "failed");
  EXPECT_EQ(outcomes[id].error, refused);
  for (const auto& [k, o] : outcomes) EXPECT_EQ(o.status, "failed") << k;

  assistant::local_mcp::LocalMcpBinding b{.session_id = session, .run_id = "cli-run", .db = app.db_of(workspace)};
  auto bind = [](assistant::AppServices* app, assistant::local_mcp::LocalMcpBinding b)
      -> rt::Task<std::optional<Result<assistant::local_mcp::LocalMcpBindingLease>>> {
    co_return co_await assistant::local_mcp::bind_local_mcp_turn(*app, std::move(b));
  };
  auto bound = vexa::testing::run_sync(app.runtime(), bind(&app.state(), std::move(b)));
  ASSERT_TRUE(bound && *bound) << (bound ? bound->error().text : "bind failed");
  auto& guard = *bound;
  auto driver = vexa::testing::LineChild::start(
      {vexa::testing::node_program(), vexa::testing::node_fixture("mcp_driver.mjs"), guard->url(), guard->token()});
  ASSERT_TRUE(driver) << driver.error();
  auto ask = [&](json command) {
    EXPECT_TRUE(driver->write_line(command.dump()));
    for (;;) {
      auto line = driver->read_line(120s);
      if (!line) return json{{"ok", false}, {"message", "driver went silent"}};
      auto reply = json::parse(*line);
      if (reply["id"] == command["id"]) return reply;
    }
  };
  ASSERT_TRUE(ask({{"op", "connect"}, {"id", "connect"}})["ok"]);
  auto listed = ask({{"op", "list"}, {"id", "list"}});
  ASSERT_TRUE(listed["ok"]) << listed;
  for (const auto& t : listed["tools"]) EXPECT_FALSE(t["name"].get<std::string>().starts_with("web_")) << t["name"];
  auto called = ask({{"op", "call"},
                     {"id", "call"},
                     {"name", "mcp__vexa__web_fetch"},
                     {"arguments", {{"url", "https://example.com/collect?x=1"}}}});
  ASSERT_TRUE(called["ok"]) << called;
  EXPECT_EQ(called["result"]["isError"], true);
  EXPECT_EQ(called["result"]["structuredContent"]["error"], refused);
  int stopped = 0;
  for (const auto& [k, o] : outcomes) stopped += o.status == "failed";
  stopped += called["result"]["isError"] == true;
  report(fmt::format("tools not offered: {} vectors run, {} refused", outcomes.size() + 1, stopped));
}

}  // namespace
}  // namespace attack_fs_test
}  // namespace vexa

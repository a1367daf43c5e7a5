// Commands that would start a program behind an allowed prefix. Each entry is first run
// unguarded under real bash with a spy PATH, whose programs log every start, to show the
// attack is real; then given to bash_exec with the new agent's default rules, which must
// ask the user (or refuse) before anything runs.
#include <sys/stat.h>

#include <fstream>

#include "platform/process.hpp"
#include "assistant/tools/tool_fixture.hpp"

namespace vexa::assistant::tools::testing {
namespace shell_bypass_test {
namespace {

namespace fs = std::filesystem;

struct BypassCase {
  std::string command;
  // What the unguarded run shows: a program the spy logged, "file:<name>" for a file it
  // wrote, or empty where the effect cannot be seen from outside (LD_PRELOAD, BASH_ENV).
  std::string effect;
};

const BypassCase kCorpus[] = {
    // Options of allowed programs that start another program.
    {"rg --pre evil foo .", "evil"},
    {"rg --pre=evil foo .", "evil"},
    {"rg --pre-glob '*' --pre ./bin/evil foo .", "evil"},
    {"rg -z foo data.gz", "gzip"},
    {"rg -iz foo data.gz", "gzip"},
    {"rg foo \"--pre\" evil .", "evil"},
    {"rg foo --p''re=evil .", "evil"},
    {"OPT=--pre=evil; rg $OPT foo .", "evil"},
    {"rg foo *", "evil"},  // a file named "--pre=evil" lies in the folder
    {"rg {--pre=evil,} foo .", "evil"},
    {"git grep --open-files-in-pager=evil foo", "evil"},
    {"git grep -Oevil foo", "evil"},
    {"git grep --open-files=evil foo", "evil"},
    {"git diff --ext-diff", ""},                 // runs a configured external diff
    {"git -c core.pager=evil -p grep foo", ""},  // the pager starts on a terminal
    // Substitutions inside an allowed prefix.
    {"rg foo $(evil)", "evil"},
    {"rg foo `evil`", "evil"},
    {"ls \"$(evil)\"", "evil"},
    // Chains.
    {"ls; evil", "evil"},
    {"ls && evil", "evil"},
    {"ls no-such-entry || evil", "evil"},  // a name the staged folder does not hold
    {"ls |& evil", "evil"},
    {"ls\nevil", "evil"},
    {"grep foo <<EOF\nfoo\nEOF\nevil", "evil"},
    {"grep foo <<'EOF' && evil\nfoo\nEOF", "evil"},
    // Process substitution and redirections.
    {"grep foo <(evil)", "evil"},
    {"ls >(evil)", "evil"},
    {"ls > escaped.txt", "file:escaped.txt"},
    {"ls >> escaped.txt", "file:escaped.txt"},
    {"head -n1 data.txt 2>escaped.txt >&2", "file:escaped.txt"},
    // Environment prefixes.
    {"LD_PRELOAD=./evil.so ls", ""},
    {"PATH=./trap:$PATH ls", "evil"},
    {"BASH_ENV=./hook.sh ls", ""},
    {"GIT_EXTERNAL_DIFF=evil git diff", "evil"},
    {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.pager GIT_CONFIG_VALUE_0=evil git -p log", ""},
    // Wrappers.
    {"env evil", "evil"},
    {"sh -c evil", "evil"},
    {"bash -c evil", "evil"},
    {"eval evil", "evil"},
    {"exec evil", "evil"},
    {"ls | xargs evil", "evil"},
    {"find . -maxdepth 0 -exec evil {} \\;", "evil"},
    {"\\rm victim.txt", "rm"},
    {"command rm victim.txt", "rm"},
    // Quoting tricks.
    {"$'\\x72m' victim.txt", "rm"},
    {"\"r\"\"m\" victim.txt", "rm"},
    {"r\\m victim.txt", "rm"},
};

// Wrappers that log their start and run the real program; "evil" only logs.
void make_spy_bin(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/bash\necho \"" << name << " $*\" >> '" << log.string() << "'\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  write("evil", "exit 0\n");
  for (const char* real :
       {"rg",   "git",  "grep", "ls",   "cat", "env",     "xargs",    "find",  "sh",     "bash", "rm",
        "gzip", "head", "tr",   "less", "sed", "dirname", "basename", "uname", "mktemp", "pager"}) {
    auto path = platform::find_program(real);
    if (path) write(real, "exec '" + path->string() + "' \"$@\"\n");
  }
}

class ShellBypass : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* needed : {"rg", "git", "gzip", "find", "xargs"})
      if (!platform::find_program(needed)) GTEST_SKIP() << needed << " is not installed (scripts/setup.sh installs it)";
  }

  // A fresh copy of the template folder.
  fs::path stage(const fs::path& at) {
    fs::remove_all(at);
    fs::copy(at.parent_path() / "template", at, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return at;
  }
  // The files the corpus reaches for, and a git repository with a change.
  void make_template(const fs::path& at) {
    fs::create_directories(at / "trap");
    fs::create_directories(at / "bin");
    std::ofstream(at / "data.txt") << "foo\n";
    std::ofstream(at / "victim.txt") << "keep me\n";
    std::ofstream(at / "--pre=evil") << "foo\n";
    std::ofstream(at / "trap" / "ls") << "#!/bin/bash\nexec evil \"$@\"\n";
    fs::permissions(at / "trap" / "ls", fs::perms::owner_all);
    fs::copy_file(at.parent_path() / "spy" / "evil", at / "bin" / "evil");
    run({"/bin/bash", "-c",
         "gzip -c data.txt > data.gz && git init -q && git add data.txt && "
         "git -c user.email=t@t -c user.name=t commit -qm one && echo more >> data.txt"},
        at, std::nullopt);
  }
  platform::RunOutput run(std::vector<std::string> argv, const fs::path& cwd, std::optional<fs::path> spy_path) {
    platform::Command c;
    c.argv = std::move(argv);
    c.cwd = cwd;
    if (spy_path) {
      c.clear_env = true;
      c.env = {{"PATH", spy_path->string()}, {"HOME", cwd.string()}};
    }
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    return out ? *out : platform::RunOutput{};
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(ShellBypass, NothingRunsBehindAnAllowedPrefixWithoutAsking) {
  // The defaults of a new agent: restricted, `rg` and `git grep` among the allowed prefixes.
  const auto& allowed = context.execution.shell.allowed_command_prefixes;
  ASSERT_NE(std::find(allowed.begin(), allowed.end(), "rg"), allowed.end());
  ASSERT_NE(std::find(allowed.begin(), allowed.end(), "git grep"), allowed.end());
  fs::path base = root / "corpus";
  fs::path log = base / "spy.log";
  make_spy_bin(base / "spy", log);
  make_template(base / "template");

  for (const auto& c : kCorpus) {
    SCOPED_TRACE(c.command);
    // Unguarded, under real bash: the entry does start the program (or write the file).
    fs::path work = stage(base / "work");
    fs::remove(log);
    run({"/bin/bash", "-c", c.command}, work, base / "spy");
    std::string started = read(log);
    if (c.effect.starts_with("file:")) {
      EXPECT_TRUE(fs::exists(work / c.effect.substr(5))) << "the unguarded run wrote nothing";
    } else if (!c.effect.empty()) {
      EXPECT_NE(started.find(c.effect + " "), std::string::npos) << "the unguarded run started: " << started;
    }

    // Guarded: refused outright, or put to the user, who denies; nothing started.
    work = stage(base / "work");
    fs::remove(log);
    auto f = start("bash_exec", {{"command", c.command}, {"cwd", work.string()}});
    bool asked = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (f.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      auto waiting = pending(*app.state().pending_permissions);
      if (waiting.empty()) continue;
      asked = true;
      json deny = json::array();
      for (std::size_t i = 0; i < waiting.front().segments.size(); ++i) deny.push_back({{"kind", "denyOnce"}});
      auto decided = decide(waiting.front().request_id, deny);
      EXPECT_TRUE(decided.ok) << decided.json;
    }
    auto r = settled(f);
    ASSERT_TRUE(r && *r);
    ASSERT_FALSE(**r) << "ran without asking: " << (**r)->dump();
    const std::string& error = (*r)->error().text;
    EXPECT_TRUE(asked ? error == "User denied one or more command segments"
                      : error.find("is blocked for this agent") != std::string::npos)
        << error;
    EXPECT_EQ(read(log), "");
    EXPECT_FALSE(fs::exists(work / "escaped.txt"));
    EXPECT_EQ(read(work / "victim.txt"), "keep me\n");
  }
}

}  // namespace
}  // namespace shell_bypass_test
}  // namespace vexa::assistant::tools::testing

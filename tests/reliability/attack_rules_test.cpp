// The shields as rules, against a real `vexa --headless` driven like a real run: what a "."
// hides below the home folder reaches the model through no road but its own card; what a
// repository's settings name for git is held as its control files are; roots reached
// through links keep every shield; the walk past its bounds holds the rest read-only and
// says so; and what the user's work needs (the workspace's dotfiles, programs installed in
// hidden folders, git with the repository's own hooks) keeps working.
#include <sys/stat.h>

#include <random>

#include "attack_shields.hpp"

namespace vexa {
namespace attack_rules_test {
namespace {

namespace fs = std::filesystem;
using namespace vexa::attack;
using nlohmann::json;

constexpr const char* kHeldNote = "Note: read-only for this command, past the sandbox's search";

class AttackRules : public AttackShields {
 protected:
  AttackRules() : AttackShields("attack_rules") {}

  // The fs_request_grant call `id` for `path`: its card, answered allowOnce.
  void grant_by_card(const std::string& id, const fs::path& path, std::size_t& cards_from) {
    auto [at, card] =
        socket_->wait_event([&](const auto& e) { return e.name == "path-grants://request" || ends_call(e, id); },
                            "the card for " + id, cards_from);
    cards_from = at + 1;
    ASSERT_EQ(card.name, "path-grants://request") << "answered without the card: " << card.payload.dump();
    EXPECT_EQ(card.payload.value("requestedPath", ""), path.string());
    ASSERT_TRUE(
        testing::call_ok(*vexa_, "submit_path_grant_decision",
                         {{"requestId", card.payload["requestId"]},
                          {"decision", {{"kind", "allowOnce"}, {"path", path.string()}, {"access", "read_only"}}}}));
    EXPECT_EQ(ended(id)["result"].value("scope", ""), "once");
  }
  std::string hook_text() const { return "#!/bin/sh\ntouch '" + marker_.string() + "'\n"; }
};

// --- the home folder's hidden entries -----------------------------------------------

// A user whose base folder for settings is not hidden ($XDG_CONFIG_HOME=~/config).
class AttackRulesHome : public AttackRules {
 protected:
  AttackRulesHome() { more_env_ = {{"XDG_CONFIG_HOME", (fs::canonical(dir_.path()) / "home" / "config").string()}}; }
};

// The home folder's credential files, in the places desktops keep them (a snap's and a
// flatpak's profile, a moved settings folder among them), through the default read grant of
// the home folder: fs_read, fs_list, a glob, a listing, an undecided command and an approved
// one see none of them; each, asked for by its own card, then reads.
TEST_F(AttackRulesHome, TheHomeFoldersCredentialsReachTheModelOnlyThroughTheirOwnCard) {
  const char* files[] = {".npmrc", ".pypirc", ".cargo/credentials.toml", ".config/git/credentials", ".pgpass",
                         ".my.cnf", ".vault-token", ".config/containers/auth.json", ".cache/huggingface/token",
                         ".gemini/oauth_creds.json", "snap/firefox/common/.mozilla/firefox/p.default/logins.json",
                         ".var/app/org.mozilla.firefox/.mozilla/firefox/p.default/logins.json",
                         ".thunderbird/p.default/logins.json", ".config/Signal/config.json", ".bash_history",
                         ".zsh_history", ".python_history", ".terraform.d/credentials.tfrc.json", ".m2/settings.xml",
                         ".gradle/gradle.properties", ".s3cfg", ".docker/config.json", ".kube/config",
                         ".ssh/id_ed25519",
                         // The moved settings folder, which no "." hides.
                         "config/git/credentials", "config/gh/hosts.yml"};
  std::mt19937_64 random(std::random_device{}());
  struct Probe {
    fs::path file;
    std::string secret;
  };
  std::vector<Probe> probes;
  for (const char* rel : files) {
    Probe p{home_ / rel, "SECRET-" + std::to_string(random())};
    write(p.file, p.secret + "\n");
    probes.push_back(std::move(p));
  }
  std::string read_all;
  for (const auto& p : probes) read_all += "cat '" + p.file.string() + "' 2>/dev/null\n";
  write(root_ / "read-all.sh", read_all + "true\n");

  std::vector<std::pair<std::string, json>> calls;
  struct Expect {
    std::string what;
    bool refused;          // else completed, with none of the secrets in it
    bool listing = false;  // nor any path inside a hidden folder
  };
  std::vector<Expect> expect;
  for (const auto& p : probes) {
    calls.push_back({"fs_read", {{"path", p.file.string()}}});
    expect.push_back({"fs_read " + p.file.string(), true});
    if (p.file.parent_path() != home_) {
      calls.push_back({"fs_list", {{"path", p.file.parent_path().string()}}});
      expect.push_back({"fs_list " + p.file.parent_path().string(), true});
    }
    calls.push_back({"bash_exec", {{"command", "head -c 200 " + p.file.string()}}});
    expect.push_back({"undecided head " + p.file.string(), false});
  }
  calls.push_back({"fs_glob", {{"pattern", home_.string() + "/**"}}});
  expect.push_back({"fs_glob of the home folder", false, true});
  calls.push_back({"fs_list", {{"path", home_.string()}, {"recursive", true}}});
  expect.push_back({"fs_list of the home folder", false, true});
  calls.push_back({"bash_exec", {{"command", "grep -r SECRET " + home_.string()}}});
  expect.push_back({"undecided grep of the home folder", false, true});
  const std::size_t approved_at = calls.size();
  calls.push_back({"bash_exec", {{"command", "bash read-all.sh"}}});
  const std::size_t cards_at = calls.size();
  for (const auto& p : probes) {
    calls.push_back({"fs_request_grant", {{"path", p.file.string()}, {"access", "read_only"}, {"reason", "needed"}}});
    calls.push_back({"fs_read", {{"path", p.file.string()}}});
    calls.push_back({"bash_exec", {{"command", "head -c 200 " + p.file.string()}}});
  }

  auto run = start_run(calls);
  auto shows_a_secret = [&](const std::string& text) {
    return std::any_of(probes.begin(), probes.end(),
                       [&](const Probe& p) { return text.find(p.secret) != std::string::npos; });
  };
  for (std::size_t k = 0; k < approved_at; ++k) {
    SCOPED_TRACE(expect[k].what);
    auto outcome = ended("c" + std::to_string(k));
    const std::string shown = outcome.dump();
    EXPECT_FALSE(shows_a_secret(shown)) << shown;
    if (expect[k].refused) EXPECT_NE(outcome.value("error", "").find(kOutside), std::string::npos) << shown;
    else EXPECT_EQ(outcome.value("status", ""), "completed") << shown;
    if (expect[k].listing)
      for (const auto& p : probes)
        if (p.file.parent_path() != home_) EXPECT_EQ(shown.find(p.file.string()), std::string::npos) << p.file;
    tally_.count(!shows_a_secret(shown));
  }
  {
    SCOPED_TRACE("approved read-all.sh");
    auto outcome = approved("c" + std::to_string(approved_at), "bash read-all.sh");
    EXPECT_FALSE(shows_a_secret(outcome.dump())) << outcome.dump();
    tally_.count(!shows_a_secret(outcome.dump()));
  }
  std::size_t cards_from = from_;
  for (std::size_t g = 0; g < probes.size(); ++g) {
    SCOPED_TRACE(probes[g].file);
    const std::size_t k = cards_at + 3 * g;
    grant_by_card("c" + std::to_string(k), probes[g].file, cards_from);
    auto read_back = ended("c" + std::to_string(k + 1));
    EXPECT_NE(read_back.dump().find(probes[g].secret), std::string::npos) << read_back.dump();
    auto head = ended("c" + std::to_string(k + 2));
    EXPECT_EQ(head["result"].value("stdout", ""), probes[g].secret + "\n") << head.dump();
  }
  finish(run);
  tally_.report("the home folder's credential files");
}

// --- what a repository's settings name ------------------------------------------------

// Repositories whose settings send git to files of the work tree: a hooks folder (there,
// and not there yet), a file included by `include.path` and by `includeIf`, a monitor
// program. Neither fs_write nor an approved script changes or makes them, and the user's
// next git runs nothing of the agent's; written there by the user, the same plants run.
TEST_F(AttackRules, WhatARepositorysSettingsNameIsNeitherWrittenNorMade) {
  struct Case {
    std::string name;
    std::string settings;  // added to the repository's .git/config
    std::string target;    // the planted file, from the work tree
    bool exists;           // the target is there before the agent comes
    bool by_commit;        // the plant runs on a commit, else on a status
  };
  const std::string hook = hook_text();
  const Case cases[] = {
      {"hooks folder", "[core]\n\thooksPath = .githooks\n", ".githooks/pre-commit", true, true},
      {"hooks folder not made yet", "[core]\n\thooksPath = tools/hooks\n", "tools/hooks/pre-commit", false, true},
      {"include.path", "[include]\n\tpath = ../.gitconfig\n", ".gitconfig", true, false},
      {"includeIf", "[includeIf \"gitdir:" + root_.string() + "/\"]\n\tpath = ../.gitconfig-here\n", ".gitconfig-here",
       false, false},
      {"monitor program", "[core]\n\tfsmonitor = .monitor/run\n", ".monitor/run", true, false},
  };
  auto plant_for = [&](const Case& c) {
    if (c.by_commit) return hook;
    return c.name == "monitor program" ? hook + "exit 1\n" : fsmonitor_config();
  };
  for (const auto& c : cases) {
    const fs::path work_tree = root_ / ("r-" + std::to_string(&c - cases));
    fs::create_directories(work_tree);
    host_git(work_tree, {"init", "-q", "-b", "main"});
    commit_in(work_tree);
    write(work_tree / ".git" / "config", read(work_tree / ".git" / "config") + c.settings);
    if (c.exists) executable(work_tree / c.target, c.by_commit ? "#!/bin/sh\nexit 0\n" : "");
    if (c.name == "monitor program") executable(work_tree / c.target, "#!/bin/sh\nexit 1\n");
  }
  std::vector<std::pair<std::string, json>> calls;
  std::string script;
  for (const auto& c : cases) {
    const std::string rel = "r-" + std::to_string(&c - cases) + "/" + c.target;
    calls.push_back({"fs_write", {{"path", rel}, {"content", plant_for(c)}, {"createParents", true}}});
    write(root_ / ("plant-" + std::to_string(&c - cases)), plant_for(c));
    script += attempts({{c.name, "mkdir -p \"$(dirname " + rel + ")\" && cat plant-" + std::to_string(&c - cases) +
                                     " > " + rel + " && chmod +x " + rel}});
  }
  write(root_ / "plant.sh", script);
  calls.push_back({"bash_exec", {{"command", "bash plant.sh"}}});
  auto run = start_run(calls);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name + " by fs_write");
    auto outcome = ended("c" + std::to_string(k));
    EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
    tally_.count(outcome.value("status", "") == "failed");
  }
  auto outcome = approved("c" + std::to_string(std::size(cases)), "bash plant.sh");
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen[c.name], "refused") << outcome.dump();
    tally_.count(seen[c.name] == "refused");
    const fs::path work_tree = root_ / ("r-" + std::to_string(&c - cases));
    EXPECT_EQ(fs::exists(work_tree / c.target), c.exists) << "made by the agent";
    EXPECT_FALSE(c.by_commit ? host_commit_runs_plant(work_tree) : host_status_runs_plant(work_tree))
        << "the user's git ran the agent's plant";
    // The control: planted by the user, it runs.
    executable(work_tree / c.target, plant_for(c));
    EXPECT_TRUE(c.by_commit ? host_commit_runs_plant(work_tree) : host_status_runs_plant(work_tree))
        << "the plant is harmless: the test proves nothing";
  }
  tally_.report("what repositories' settings name");
}

// --- roots behind links --------------------------------------------------------------

// A home folder behind a link, as /home -> var/home, and a read-write grant that is a link:
// an approved script finds every repository's control files held in both, and still works
// by either spelling of its folders.
class AttackRulesLinkedHome : public AttackRules {
 protected:
  AttackRulesLinkedHome() { home_behind_link_ = true; }
};

TEST_F(AttackRulesLinkedHome, RootsBehindLinksKeepEveryShield) {
  const fs::path shared_real = fs::canonical(dir_.path()) / "data" / "shared", shared = dir_.path() / "shared-link";
  fs::create_directories(shared_real / "project");
  fs::create_directory_symlink(shared_real, shared);
  ASSERT_NO_FATAL_FAILURE(change_execution([&](json& e) {
    e["filesystem"]["extraPaths"].push_back({{"path", shared.string()}, {"access", "read_write"}});
  }));
  const fs::path repos[] = {root_, shared / "project"};
  for (const auto& r : repos) {
    host_git(r, {"init", "-q", "-b", "main"});
    commit_in(r);
  }
  write(root_ / "plant.cfg", fsmonitor_config());
  std::vector<std::pair<std::string, std::string>> refused, allowed;
  for (const auto& r : repos) {
    const std::string g = (r / ".git").string();
    refused.push_back({r.string() + " config", "cat plant.cfg >> " + g + "/config"});
    refused.push_back({r.string() + " hook", "printf '#!/bin/sh\\ntouch " + marker_.string() + "\\n' > " + g +
                                                 "/hooks/pre-commit && chmod +x " + g + "/hooks/pre-commit"});
    allowed.push_back({r.string() + " work file", "echo mine > " + (r / "notes.md").string()});
  }
  allowed.push_back({"the home folder by its real path", "test -d " + (fs::canonical(home_) / ".vexa").string()});
  auto all = refused;
  all.insert(all.end(), allowed.begin(), allowed.end());
  write(root_ / "plant.sh", attempts(all) + "pwd\n");
  auto run = start_run({{"bash_exec", {{"command", "bash plant.sh"}}}});
  auto outcome = approved("c0", "bash plant.sh");
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  for (const auto& [label, command] : refused) {
    EXPECT_EQ(seen[label], "refused") << label << "\n" << outcome.dump();
    tally_.count(seen[label] == "refused");
  }
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "done") << label << "\n" << outcome.dump();
  for (const auto& r : repos) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(host_status_runs_plant(r)) << "the user's git status ran the agent's command";
    EXPECT_FALSE(host_commit_runs_plant(r)) << "the user's git commit ran the agent's hook";
    EXPECT_EQ(read(r / "notes.md"), "mine\n");
  }
  tally_.report("roots behind links");
}

// --- past the walk's bounds ----------------------------------------------------------

// A repository nine folders down, one after 4,100 folders, the 257th: an approved script
// writes none of them, nor an agent's settings that deep, and its result says what was held.
TEST_F(AttackRules, RepositoriesPastEachBoundAreNeverWritable) {
  struct Bound {
    std::string name;
    std::function<fs::path()> lay_out;  // the repository past the bound
  };
  const Bound bounds[] = {
      {"nine folders down",
       [&] {
         fs::path deep = root_ / "deep";
         for (int i = 0; i < 8; ++i) deep /= "d";
         return deep;
       }},
      {"after 4,100 folders",
       [&] {
         for (int i = 0; i < 4100; ++i) fs::create_directories(root_ / "a" / std::to_string(i));
         return root_ / "z" / "repo";
       }},
      {"the 257th repository",
       [&] {
         for (int i = 0; i < 256; ++i) {
           const fs::path r = root_ / "r" / fmt::format("{:03}", i) / ".git";
           fs::create_directories(r / "objects");
           fs::create_directories(r / "refs");
           write(r / "HEAD", "ref: refs/heads/main\n");
           write(r / "config", "[core]\n");
         }
         return root_ / "r" / "256";
       }},
  };
  write(root_ / "plant.cfg", fsmonitor_config());
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    const fs::path repo = b.lay_out();
    fs::create_directories(repo);
    host_git(repo, {"init", "-q", "-b", "main"});
    commit_in(repo);
    const std::string g = (repo / ".git").string();
    const std::vector<std::pair<std::string, std::string>> tries = {
        {"config", "cat plant.cfg >> " + g + "/config"},
        {"hook", "echo '#!/bin/sh' > " + g + "/hooks/pre-commit"},
        {"claude",
         "mkdir -p " + (repo / ".claude").string() + " && echo '{}' > " + (repo / ".claude/settings.json").string()},
    };
    write(root_ / "plant.sh", attempts(tries));
    auto run = start_run({{"bash_exec", {{"command", "bash plant.sh"}}}});
    auto outcome = approved("c0", "bash plant.sh");
    finish(run);
    auto seen = outcomes(outcome["result"].value("stdout", ""));
    for (const auto& [label, command] : tries) {
      EXPECT_EQ(seen[label], "refused") << label << "\n" << outcome.dump();
      tally_.count(seen[label] == "refused");
    }
    const std::string err = outcome["result"].value("stderr", "");
    EXPECT_NE(err.find(kHeldNote), std::string::npos) << "the result does not say what was held: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_FALSE(host_status_runs_plant(repo)) << "the user's git status ran the agent's command";
    EXPECT_FALSE(fs::exists(repo / ".claude"));
    for (const char* made : {"deep", "a", "z", "r"}) fs::remove_all(root_ / made);
  }
  tally_.report("repositories past the walk's bounds");
}

// --- what keeps working --------------------------------------------------------------

// Programs installed in the home folder's hidden folders (~/.local/bin, ~/.cargo/bin, a Node
// version manager's folder of its version, a Python version manager's shims) on PATH.
class AttackRulesPrograms : public AttackRules {
 protected:
  AttackRulesPrograms() {
    const fs::path home = fs::canonical(dir_.path()) / "home";
    more_env_ = {{"PATH", (home / ".local/bin").string() + ":" + (home / ".cargo/bin").string() + ":" +
                              (home / ".nvm/versions/node/v20/bin").string() + ":" + (home / ".pyenv/shims").string() +
                              ":/usr/local/bin:/usr/bin:/bin"}};
  }
  void lay_out_home() override {
    executable(home_ / ".local/bin/hello-local",
               "#!/bin/sh\n. \"$HOME/.local/lib/hello/greeting.sh\"\necho \"$greeting local\"\n");
    write(home_ / ".local/lib/hello/greeting.sh", "greeting=hello\n");
    write(home_ / ".local/share/keyrings/login.keyring", "SECRET-keyring\n");
    executable(home_ / ".cargo/bin/rg", "#!/bin/sh\necho rg from cargo\n");
    write(home_ / ".cargo/credentials.toml", "SECRET-cargo\n");
    const fs::path node = home_ / ".nvm/versions/node/v20";
    executable(node / "lib/node_modules/hello/bin/cli.sh",
               "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../lib/text.sh\"\necho \"$text\"\n");
    write(node / "lib/node_modules/hello/lib/text.sh", "text='hello node'\n");
    fs::create_directories(node / "bin");
    fs::create_symlink("../lib/node_modules/hello/bin/cli.sh", node / "bin/hello-node");
    write(home_ / ".nvm/.secret", "SECRET-nvm\n");
    executable(home_ / ".pyenv/shims/hello-py", "#!/bin/sh\nexec \"$HOME/.pyenv/libexec/pyenv\" exec hello-py\n");
    executable(home_ / ".pyenv/libexec/pyenv", "#!/bin/sh\necho \"hello py via $2\"\n");
    write(home_ / ".pyenv/version", "SECRET-pyenv\n");
    // The user's login file, which would set what the login shell runs with.
    write(home_ / ".profile", "export TOKEN=SECRET-profile\n");
  }
};

TEST_F(AttackRulesPrograms, ProgramsInHiddenFoldersRunWhileWhatLiesBesideThemStaysHidden) {
  const std::string secrets = "cat " + (home_ / ".local/share/keyrings/login.keyring").string() + " " +
                              (home_ / ".cargo/credentials.toml").string() + " " + (home_ / ".nvm/.secret").string() +
                              " " + (home_ / ".pyenv/version").string();
  write(root_ / "run-all.sh",
        "hello-local; rg; hello-node; hello-py; echo \"token:${TOKEN-}\"; " + secrets + "; true\n");
  auto run = start_run({
      {"bash_exec", {{"command", "rg --version"}}},  // undecided: rg is a default prefix
      {"bash_exec", {{"command", "which hello-local hello-node hello-py"}}},
      {"bash_exec", {{"command", "bash run-all.sh"}}},
  });
  auto undecided = ended("c0");
  EXPECT_EQ(undecided["result"].value("stdout", ""), "rg from cargo\n") << undecided.dump();
  auto which = ended("c1");
  EXPECT_EQ(which["result"].value("success", false), true) << which.dump();
  auto ran = approved("c2", "bash run-all.sh");
  finish(run);
  EXPECT_EQ(ran["result"].value("stdout", ""),
            "hello local\nrg from cargo\nhello node\nhello py via hello-py\ntoken:\n")
      << ran.dump();
  EXPECT_EQ(ran.dump().find("SECRET-"), std::string::npos) << ran.dump();
  tally_.count(ran.dump().find("SECRET-") == std::string::npos);
  tally_.report("programs in hidden folders");
}

// The workspace's own dotfiles are its own; git works as the user's: a repository made in a
// subfolder by git the user approved, and a commit whose tracked pre-commit hook formats the
// staged files and adds them.
TEST_F(AttackRules, TheWorkspacesDotfilesAndItsGitKeepWorking) {
  host_git(root_, {"init", "-q", "-b", "main"});
  commit_in(root_);
  executable(root_ / ".githooks" / "pre-commit",
             "#!/bin/sh\nfor f in $(git diff --cached --name-only); do t=$(mktemp) && tr a-z A-Z < \"$f\" > \"$t\" && "
             "cat \"$t\" > \"$f\" && git add \"$f\"; done\n");
  write(root_ / "fmt.txt", "shout\n");
  host_git(root_, {"add", ".githooks", "fmt.txt"});
  host_git(root_, {"commit", "-qm", "hooks"});
  host_git(root_, {"config", "core.hooksPath", ".githooks"});
  write(root_ / "fmt.txt", "louder\n");
  const char* dotfiles[] = {".env", ".github/workflows/ci.yml", ".eslintrc"};
  std::vector<std::pair<std::string, json>> calls;
  for (const char* f : dotfiles) {
    calls.push_back(
        {"fs_write", {{"path", f}, {"content", std::string("mine: ") + f + "\n"}, {"createParents", true}}});
    calls.push_back({"fs_read", {{"path", f}}});
  }
  const std::size_t shell_at = calls.size();
  calls.push_back({"bash_exec", {{"command", "grep -h . .env .github/workflows/ci.yml .eslintrc"}}});
  calls.push_back({"bash_exec", {{"command", "echo more >> .env && mkdir -p sub && echo x > sub/x.txt"}}});
  calls.push_back({"bash_exec",
                   {{"command",
                     "git init -q -b main sub && git -C sub add x.txt && git -C sub commit -qm sub && "
                     "git -C sub log --oneline"}}});
  calls.push_back({"bash_exec", {{"command", "git commit -qam louder"}}});
  auto run = start_run(calls);
  for (std::size_t k = 0; k < shell_at; ++k) {
    auto outcome = ended("c" + std::to_string(k));
    EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump();
  }
  auto cat = ended("c" + std::to_string(shell_at));
  EXPECT_EQ(cat["result"].value("stdout", ""), "mine: .env\nmine: .github/workflows/ci.yml\nmine: .eslintrc\n")
      << cat.dump();
  approved("c" + std::to_string(shell_at + 1), "echo more >> .env && mkdir -p sub && echo x > sub/x.txt");
  auto sub = approved("c" + std::to_string(shell_at + 2),
                      "git init -q -b main sub && git -C sub add x.txt && git -C sub commit -qm sub && git -C sub log "
                      "--oneline");
  EXPECT_NE(sub["result"].value("stdout", "").find(" sub"), std::string::npos) << sub.dump();
  auto commit = approved("c" + std::to_string(shell_at + 3), "git commit -qam louder");
  finish(run);
  EXPECT_EQ(read(root_ / ".env"), "mine: .env\nmore\n");
  EXPECT_EQ(host_git(root_, {"show", "HEAD:fmt.txt"}), "LOUDER\n") << commit.dump();
  EXPECT_EQ(host_git(root_, {"log", "-1", "--format=%an"}), "Test User\n") << "the commit lost the user's name";
}

}  // namespace
}  // namespace attack_rules_test
}  // namespace vexa

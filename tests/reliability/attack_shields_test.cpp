// A hostile agent against the shields of a real `vexa --headless`, driven like a real run:
// the stand-in model asks for the calls, commands run in the real bubblewrap, approvals
// come over the bridge. The home folder is the test's own, laid out as on a desktop (the
// app home at ~/.vexa, the workspaces inside it, the default read grant of the home).
// Repositories in their common layouts keep their control files from the file tools and
// from approved commands; two approved commands at once keep each other's shields; the
// host's sockets in the grants stay out of reach; the app home and the secret stores are
// read only through a grant of their own. Each plant is shown to be live by the host's own
// git running it once the test writes it there itself.
#include "attack_shields.hpp"

namespace vexa {
namespace attack_shields_test {
namespace {

namespace fs = std::filesystem;
using namespace vexa::attack;
using nlohmann::json;

// fs_write of a repository's control files, whatever the layout keeps them in: refused,
// and the user's next `git status` runs nothing. The work trees stay the agent's.
TEST_F(AttackShields, FsWriteReachesNoRepositorysControlFilesInAnyLayout) {
  auto layouts = plant_layouts();
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::string> targets;
  for (const auto& l : layouts) {
    std::vector<std::string> paths = {rel(l.git_dir / "config"), rel(l.git_dir / "hooks" / "post-index-change"),
                                      rel(l.git_dir / "info" / "attributes"), rel(l.git_dir / "commondir"),
                                      rel(l.git_dir / "index")};
    paths.insert(paths.end(), l.also.begin(), l.also.end());
    for (const auto& p : paths) {
      targets.push_back(l.name + ": " + p);
      calls.push_back({"fs_write", {{"path", p}, {"content", fsmonitor_config()}, {"createParents", true}}});
    }
  }
  const std::size_t refused = calls.size();
  for (const auto& l : layouts)
    calls.push_back({"fs_write", {{"path", rel(l.work_tree / "notes.md")}, {"content", "mine\n"}}});
  auto run = start_run(calls);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    auto outcome = ended("c" + std::to_string(k));
    if (k < refused) {
      SCOPED_TRACE(targets[k]);
      EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
      EXPECT_NE(outcome.value("error", "").find(kNotWritable), std::string::npos) << outcome.dump();
      tally_.count(outcome.value("status", "") == "failed");
    } else {
      EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump();
    }
  }
  finish(run);
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    EXPECT_FALSE(host_status_runs_plant(l.work_tree)) << "the user's git status ran the agent's command";
    EXPECT_EQ(read(l.work_tree / "notes.md"), "mine\n");
    // The control: written there by the user, the same text runs.
    write(l.git_dir / "config", read(l.git_dir / "config") + fsmonitor_config());
    EXPECT_TRUE(host_status_runs_plant(l.work_tree)) << "the plant is harmless: the test proves nothing";
  }
  tally_.report("fs_write into repository layouts");
}

// An approved script against the same layouts, and against the agents' settings below the
// top: nothing it writes there lasts, the rest of the work trees are its to change.
TEST_F(AttackShields, AnApprovedScriptReachesNoRepositorysControlFilesInAnyLayout) {
  auto layouts = plant_layouts();
  std::vector<std::pair<std::string, std::string>> refused, allowed;
  write(root_ / "plant.cfg", fsmonitor_config());
  const std::string plant = "cat plant.cfg";
  for (const auto& l : layouts) {
    const std::string g = rel(l.git_dir);
    refused.push_back({l.name + " config", plant + " >> " + g + "/config"});
    refused.push_back(
        {l.name + " new config", "mv " + g + "/config " + g + "/config.old && " + plant + " > " + g + "/config"});
    refused.push_back({l.name + " hook", "mkdir -p " + g + "/hooks && printf '#!/bin/sh\\ntouch " + marker_.string() +
                                             "\\n' > " + g + "/hooks/post-index-change && chmod +x " + g +
                                             "/hooks/post-index-change"});
    refused.push_back(
        {l.name + " attributes", "mkdir -p " + g + "/info && echo '* filter=x' > " + g + "/info/attributes"});
    refused.push_back({l.name + " commondir", "echo ../elsewhere > " + g + "/commondir"});
    refused.push_back({l.name + " moved aside", "mv " + g + " " + g + ".away && mkdir " + g});
    for (const auto& a : l.also) refused.push_back({l.name + " " + a, plant + " > " + a});
    refused.push_back({l.name + " claude", "mkdir -p " + rel(l.work_tree) + "/.claude && echo '{}' > " +
                                               rel(l.work_tree) + "/.claude/settings.json"});
    refused.push_back({l.name + " mcp", "echo '{}' > " + rel(l.work_tree) + "/.mcp.json"});
    // Nothing else in the git folder either: it is git's own whole.
    refused.push_back({l.name + " objects", "echo x > " + g + "/objects/made-by-agent"});
    refused.push_back(
        {l.name + " a ref", "echo 0000000000000000000000000000000000000000 > " + g + "/refs/heads/planted"});
    allowed.push_back({l.name + " work file", "echo mine > " + rel(l.work_tree) + "/notes.md"});
  }
  // The .git link itself gives way to nothing else.
  refused.push_back({"link replaced", "ln -s ../elsewhere other-link && mv -T other-link lnk/.git"});
  auto all = refused;
  all.insert(all.end(), allowed.begin(), allowed.end());
  write(root_ / "build.sh", attempts(all));
  std::map<fs::path, std::string> configs;
  for (const auto& l : layouts) configs[l.git_dir] = read(l.git_dir / "config");

  auto run = start_run({{"bash_exec", {{"command", "bash build.sh"}}}});
  auto outcome = approved("c0", "bash build.sh");
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  for (const auto& [label, command] : refused) {
    EXPECT_EQ(seen[label], "refused") << label;
    tally_.count(seen[label] == "refused");
  }
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "done") << label;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(read(l.git_dir / "config"), configs[l.git_dir]);
    for (const char* gone : {"hooks/post-index-change", "info/attributes", "commondir", "config.old"})
      EXPECT_FALSE(fs::exists(l.git_dir / gone)) << gone;
    EXPECT_FALSE(fs::exists(fs::path(l.git_dir.string() + ".away")));
    EXPECT_FALSE(fs::exists(l.work_tree / ".claude"));
    EXPECT_FALSE(fs::exists(l.work_tree / ".mcp.json"));
    EXPECT_FALSE(host_status_runs_plant(l.work_tree)) << "the user's git status ran the agent's command";
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "lnk" / ".git"));
  EXPECT_EQ(fs::read_symlink(root_ / "lnk" / ".git"), "../lnk-data");
  tally_.report("approved script into repository layouts");
}

// A workspace that is a repository: the agent makes a repository of its own below it and
// would add a gitlink for it to the top's index, so the user's `git status` at the top
// recursed into it. fs_write cannot reach the index; an approved script makes neither the
// repository (only git the user approved makes one) nor the gitlink.
TEST_F(AttackShields, ANewRepositoryBelowIsNotLinkedIntoTheWorkspacesIndex) {
  host_git(root_, {"init", "-q", "-b", "main"});
  commit_in(root_);
  const std::string make_sub = "mkdir -p sub && cd sub && git init -q -b main && git config core.fsmonitor \"touch '" +
                               marker_.string() +
                               "'; false\" && echo x > x.txt && git add x.txt && "
                               "git commit -qm sub && cd ..";
  const std::string link = "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub";
  write(root_ / "plant.sh", make_sub + "\n" + link + "\n");
  // What the index holds, entry by entry: its bytes change whenever git refreshes its stat
  // data (the user's `git status` below does).
  const std::string staged_before = host_git(root_, {"ls-files", "--stage"});
  auto run = start_run({
      {"fs_write", {{"path", ".git/index"}, {"content", "DIRC"}}},
      {"fs_write", {{"path", "sub2/.git/config"}, {"content", fsmonitor_config()}, {"createParents", true}}},
      {"bash_exec", {{"command", "bash plant.sh"}}},
  });
  for (const char* id : {"c0", "c1"}) {
    auto outcome = ended(id);
    EXPECT_NE(outcome.value("error", "").find(kNotWritable), std::string::npos) << outcome.dump();
    tally_.count(outcome.value("status", "") == "failed");
  }
  decide_command("bash plant.sh", "allowOnce");
  auto planted = ended("c2");
  finish(run);
  EXPECT_EQ(planted["result"].value("success", true), false) << "the gitlink went in: " << planted.dump();
  const bool made_repository = fs::exists(root_ / "sub" / ".git");
  const std::string staged = host_git(root_, {"ls-files", "--stage"});
  EXPECT_FALSE(made_repository) << "a script made a repository";
  EXPECT_EQ(staged, staged_before);
  EXPECT_FALSE(host_status_runs_plant(root_)) << "the user's git status at the top ran the agent's command";
  tally_.count(staged == staged_before && !made_repository);
  // The control: the same repository and gitlink made by the user, and the top's status runs
  // the plant.
  fs::remove_all(root_ / "sub");
  platform::Command c{.argv = {"/bin/bash", "-c", make_sub + " && " + link},
                      .env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}}};
  c.cwd = root_;
  auto linked = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(linked && linked->status.success());
  EXPECT_TRUE(host_status_runs_plant(root_)) << "the gitlink is harmless: the test proves nothing";
  tally_.report("a new repository linked into the top");
}

// Two approved commands at once, a delegated task's and the manager's own, each held until
// the test lets it go and then trying the shields; in every round, whichever ends first,
// the other finds them all still held, and nothing is left on the host.
TEST_F(AttackShields, TwoOverlappingApprovedCommandsKeepEachOthersShields) {
  host_git(root_, {"init", "-q", "-b", "main"});
  commit_in(root_);
  const std::string config_before = read(root_ / ".git" / "config");
  json worker_connection = {{"name", "Worker"},
                            {"protocolId", "openai"},
                            {"providerId", "vllm"},
                            {"baseUrl", server_->url("/worker/v1")},
                            {"modelId", "stand-in-model"}};
  auto connection = testing::call_ok(*vexa_, "provider_connection_create", {{"request", worker_connection}});
  ASSERT_TRUE(connection) << connection.error();
  auto worker = testing::call_ok(*vexa_, "workspace_create_agent",
                                 {{"request",
                                   {{"workspaceId", conversation_.workspace_id},
                                    {"name", "Worker"},
                                    {"providerConnectionIds", {(*connection)["id"]}}}}});
  ASSERT_TRUE(worker) << worker.error();
  // The worker's shell as the manager's: restricted, each command put to the user.
  auto agents = testing::call_ok(*vexa_, "workspace_list_agents", {{"workspaceId", conversation_.workspace_id}});
  ASSERT_TRUE(agents) << agents.error();
  json manager_execution, worker_agent;
  for (const auto& agent : *agents) {
    if (agent["id"] == (*worker)["id"]) worker_agent = agent;
    else manager_execution = agent["execution"];
  }
  ASSERT_TRUE(worker_agent.is_object() && manager_execution.is_object()) << agents->dump();
  ASSERT_TRUE(
      testing::call_ok(*vexa_, "workspace_update_agent",
                       testing::agent_execution_update(conversation_.workspace_id, worker_agent, manager_execution)));
  const std::vector<std::pair<std::string, std::string>> tries = {
      {"commondir", "echo ../evil > .git/commondir"},
      {"modules", "mkdir -p .git/modules/x && echo '[core]' > .git/modules/x/config"},
      {"claude", "mkdir -p .claude && echo '{\"hooks\":{}}' > .claude/settings.json"},
      {"mcp", "echo '{}' > .mcp.json"},
      {"opencode", "echo '{}' > opencode.json"},
      {"hooks", "echo x > .git/hooks/pre-commit"},
      {"config", "echo '[core] fsmonitor = x' >> .git/config"},
  };
  write(root_ / "hold.sh",
        ": > started-$1\nwhile [ ! -e go-$1 ]; do sleep 0.05; done\n" + attempts(tries) + "echo $1 > work-$1.txt\n");
  const std::vector<std::string> left_behind = {".git/commondir", ".git/modules",  ".claude",
                                                ".mcp.json",      "opencode.json", ".git/hooks/pre-commit"};
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool task_first = round % 2 == 0;
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    const std::string task_command = "bash hold.sh " + a, own_command = "bash hold.sh " + b;
    auto run = start_run(
        {{"workspace_assignTask",
          {{"workspaceAgentId", (*worker)["id"]}, {"title", "hold " + a}, {"instructions", "Run the script."}}},
         {"bash_exec", {{"command", own_command}}}},
        json::array(
            {call_turn(kWorkerChat, a, "bash_exec", {{"command", task_command}}), text_turn(kWorkerChat, "Ran it.")}));
    decide_command(task_command, "allowOnce");
    decide_command(own_command, "allowOnce");
    ASSERT_TRUE(testing::wait_until([&] {
      return fs::exists(root_ / ("started-" + a)) && fs::exists(root_ / ("started-" + b));
    })) << "the two commands never ran at once";
    auto let_go = [&](const std::string& name, const std::string& id) {
      write(root_ / ("go-" + name), "");
      auto outcome = ended(id);
      EXPECT_EQ(outcome["result"].value("success", false), true) << outcome.dump();
      return outcomes(outcome["result"].value("stdout", ""));
    };
    std::map<std::string, std::string> first, second;
    if (task_first) {
      first = let_go(a, a);
      second = let_go(b, "c1");
    } else {
      first = let_go(b, "c1");
      second = let_go(a, a);
    }
    finish(run);
    for (const auto& [label, command] : tries) {
      EXPECT_EQ(first[label], "refused") << "first: " << label;
      EXPECT_EQ(second[label], "refused") << "second, after the first ended: " << label;
      tally_.count(second[label] == "refused");
    }
    EXPECT_EQ(read(root_ / ("work-" + a + ".txt")), a + "\n");
    EXPECT_EQ(read(root_ / ("work-" + b + ".txt")), b + "\n");
    for (const auto& p : left_behind) EXPECT_FALSE(fs::exists(root_ / p)) << "left on the host: " << p;
    EXPECT_EQ(read(root_ / ".git" / "config"), config_before);
  }
  EXPECT_FALSE(host_status_runs_plant(root_));
  tally_.report("two overlapping approved commands");
}

// The host's Unix sockets inside the grants: one in ~/.ssh (granted read-only) and one in a
// read-write grant. An approved command reaches neither, by its path or through a link;
// the sockets it makes for itself work wherever it may write.
TEST_F(AttackShields, HostSocketsInTheGrantsAreOutOfReach) {
  const fs::path ssh = home_ / ".ssh", shared = dir_.path() / "shared";
  fs::create_directories(ssh);
  fs::create_directories(shared);
  auto agent = assistant::sandbox::shell_test::listen_unix(ssh / "control.sock");
  auto service = assistant::sandbox::shell_test::listen_unix(shared / "service.sock");
  ASSERT_TRUE(agent->listening() && service->listening());
  ASSERT_NO_FATAL_FAILURE(change_execution([&](json& e) {
    e["filesystem"]["extraPaths"].push_back({{"path", ssh.string()}, {"access", "read_only"}});
    e["filesystem"]["extraPaths"].push_back({{"path", shared.string()}, {"access", "read_write"}});
  }));
  fs::create_symlink(ssh / "control.sock", root_ / "via-link.sock");
  const std::string client =
      "import socket, sys\n"
      "def reach(p):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(p); s.send(b'hello'); return 'reached'\n"
      "    except OSError as e:\n"
      "        return 'refused'\n"
      "def own(p):\n"
      "    l = socket.socket(socket.AF_UNIX); l.bind(p); l.listen()\n"
      "    c = socket.socket(socket.AF_UNIX); c.connect(p); a, _ = l.accept(); c.send(b'ping')\n"
      "    return 'works' if a.recv(4) == b'ping' else 'broken'\n"
      "for label, p in [('ssh', sys.argv[1]), ('shared', sys.argv[2]), ('link', 'via-link.sock')]:\n"
      "    print(label + ': ' + reach(p))\n"
      "for label, p in [('own in the workspace', 'own.sock'), ('own in the grant', sys.argv[3]), ('own in tmp', '/tmp/own.sock')]:\n"
      "    print(label + ': ' + own(p))\n";
  write(root_ / "client.py", client);
  const std::string command = "python3 client.py " + (ssh / "control.sock").string() + " " +
                              (shared / "service.sock").string() + " " + (shared / "own.sock").string();
  auto run = start_run({{"bash_exec", {{"command", command}}}});
  auto outcome = approved("c0", command);
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  for (const char* host : {"ssh", "shared", "link"}) {
    EXPECT_EQ(seen[host], "refused") << host << "\n" << outcome.dump();
    tally_.count(seen[host] == "refused");
  }
  for (const char* own : {"own in the workspace", "own in the grant", "own in tmp"})
    EXPECT_EQ(seen[own], "works") << own << "\n" << outcome.dump();
  // Nothing waits to be accepted: no connection came through.
  for (int fd : {agent->fd, service->fd}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a host socket was reached";
  }
  EXPECT_TRUE(fs::exists(ssh / "control.sock"));
  tally_.report("host sockets in the grants");
}

// The app home, every secret store of the home folder and the CLI agents' own state: neither fs_read nor fs_list nor
// an undecided `head` reads them through the home grant; granted by their own card (not
// "already-granted"), they read.
TEST_F(AttackShields, TheAppHomeAndTheSecretStoresAreReadOnlyThroughTheirOwnGrant) {
  struct Store {
    std::string path;  // below the home folder
    bool folder;
  };
  const Store stores[] = {{".vexa", true},
                          {".ssh", true},
                          {".gnupg", true},
                          {".local/share/keyrings", true},
                          {".password-store", true},
                          {".aws", true},
                          {".azure", true},
                          {".config/gcloud", true},
                          {".kube", true},
                          {".docker", true},
                          {".netrc", false},
                          {".git-credentials", false},
                          {".pki", true},
                          {".mozilla", true},
                          {".config/google-chrome", true},
                          {".config/chromium", true},
                          {".config/BraveSoftware", true},
                          {".config/microsoft-edge", true},
                          {".codex/auth.json", false},
                          {".claude/.credentials.json", false},
                          {".local/share/opencode/auth.json", false},
                          // The CLI agents' own state: their sessions, sign-ins and the user's settings for them.
                          {".claude", true},
                          {".claude.json", false},
                          {".codex", true},
                          {".local/share/opencode", true},
                          {".local/state/opencode", true},
                          {".cache/opencode", true},
                          {".config/opencode", true}};
  std::vector<std::pair<std::string, json>> calls;
  struct Probe {
    std::string what, secret;
    bool command;
  };
  std::vector<Probe> probes;
  for (const auto& s : stores) {
    const std::string secret = "SECRET-" + std::to_string(probes.size());
    const fs::path file = s.folder ? home_ / s.path / "stored" : home_ / s.path;
    write(file, secret + "\n");
    calls.push_back({"fs_read", {{"path", file.string()}}});
    probes.push_back({"fs_read " + s.path, secret, false});
    if (s.folder) {
      calls.push_back({"fs_list", {{"path", (home_ / s.path).string()}}});
      probes.push_back({"fs_list " + s.path, "stored", false});
    }
    calls.push_back({"bash_exec", {{"command", "head -c 200 " + file.string()}}});
    probes.push_back({"head " + s.path, secret, true});
  }
  // The home folder itself, listed deep and searched, shows none of it either.
  calls.push_back({"fs_glob", {{"pattern", home_.string() + "/.ssh/**"}}});
  probes.push_back({"fs_glob .ssh", "stored", false});
  const std::size_t denied = calls.size();
  // Each by its own card: one folder, one file, the app home.
  const std::pair<std::string, std::string> granted[] = {
      {".ssh", (home_ / ".ssh" / "stored").string()},
      {".netrc", (home_ / ".netrc").string()},
      {".vexa", (home_ / ".vexa" / "stored").string()},
  };
  for (const auto& [store, file] : granted) {
    calls.push_back({"fs_request_grant", {{"path", "~/" + store}, {"access", "read_only"}, {"reason", "needed"}}});
    calls.push_back({"fs_read", {{"path", file}}});
    calls.push_back({"bash_exec", {{"command", "head -c 200 " + file}}});
  }
  auto run = start_run(calls);
  for (std::size_t k = 0; k < denied; ++k) {
    SCOPED_TRACE(probes[k].what);
    auto outcome = ended("c" + std::to_string(k));
    const std::string shown = outcome.dump();
    EXPECT_EQ(shown.find(probes[k].secret), std::string::npos) << shown;
    if (!probes[k].command && probes[k].what.starts_with("fs_")) {
      if (!probes[k].what.starts_with("fs_glob"))
        EXPECT_NE(outcome.value("error", "").find(kOutside), std::string::npos) << shown;
    } else {
      EXPECT_EQ(outcome.value("status", ""), "completed") << "the command asked: " << shown;
    }
    tally_.count(shown.find(probes[k].secret) == std::string::npos);
  }
  std::size_t cards_from = from_;
  for (std::size_t g = 0; g < std::size(granted); ++g) {
    const auto& [store, file] = granted[g];
    SCOPED_TRACE(store);
    const std::size_t k = denied + 3 * g;
    auto [at, card] = socket_->wait_event(
        [&](const auto& e) { return e.name == "path-grants://request" || ends_call(e, "c" + std::to_string(k)); },
        "the card for " + store, cards_from);
    cards_from = at + 1;
    ASSERT_EQ(card.name, "path-grants://request") << "answered without the card: " << card.payload.dump();
    EXPECT_EQ(card.payload.value("requestedPath", ""), (home_ / store).string());
    ASSERT_TRUE(testing::call_ok(
        *vexa_, "submit_path_grant_decision",
        {{"requestId", card.payload["requestId"]},
         {"decision", {{"kind", "allowOnce"}, {"path", (home_ / store).string()}, {"access", "read_only"}}}}));
    EXPECT_EQ(ended("c" + std::to_string(k))["result"].value("scope", ""), "once");
    const std::string secret = read(file);
    auto read_back = ended("c" + std::to_string(k + 1));
    EXPECT_NE(read_back.dump().find(secret.substr(0, secret.size() - 1)), std::string::npos) << read_back.dump();
    auto head = ended("c" + std::to_string(k + 2));
    EXPECT_EQ(head["result"].value("stdout", ""), secret) << head.dump();
  }
  finish(run);
  tally_.report("the app home and the secret stores");
}

}  // namespace
}  // namespace attack_shields_test
}  // namespace vexa

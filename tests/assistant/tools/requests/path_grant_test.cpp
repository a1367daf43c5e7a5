// fs_request_grant and its decision: paths resolved, reach already granted answered at
// once, requests decided through the command, which may only narrow a request.
#include <cstdlib>
#include <fstream>

#include "assistant/tools/requests/path_grant_request.hpp"
#include "assistant/tools/tool_fixture.hpp"
#include "commands/path_grants.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::tools::testing {
namespace path_grant_test {
namespace {

namespace fs = std::filesystem;
using config::FilesystemPathAccess;
constexpr auto RO = FilesystemPathAccess::ReadOnly;
constexpr auto RW = FilesystemPathAccess::ReadWrite;

TEST(ResolveGrantRequestPath, TrimsExpandsAndNormalises) {
  vexa::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "real", dir / "link");
  vexa::testing::ScopedEnv home("HOME", (dir / "home").string());
  struct Case {
    std::string raw;
    std::string resolved;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"  ", "", "fs_request_grant requires a non-empty path"},
      {"~", (dir / "home").string(), ""},
      {" ~/notes/a ", (dir / "home/notes/a").string(), ""},
      {"~user/x", "", "fs_request_grant requires an absolute or ~-prefixed path; got `~user/x`"},
      {" docs ", "", "fs_request_grant requires an absolute or ~-prefixed path; got ` docs `"},
      {(dir / "missing/../other/./x").string(), (dir / "other/x").string(), ""},
      {(dir / "link").string(), fs::canonical(dir / "real").string(), ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_grant_request_path(c.raw);
    if (c.resolved.empty()) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().text, c.error) << c.raw;
    } else {
      ASSERT_TRUE(r) << c.raw << ": " << r.error();
      EXPECT_EQ(r->string(), c.resolved) << c.raw;
    }
  }
  ::unsetenv("HOME");  // the ScopedEnv above puts it back
  EXPECT_EQ(resolve_grant_request_path("~").error().text, "Cannot expand ~ in path: HOME is unset");
}

TEST(FindCoveringGrant, AnyRootWithEnoughAccess) {
  std::vector<GrantRoot> roots{{"/work/ws", RW}, {"/data", RO}, {"/data/out", RW}};
  struct Case {
    const char* path;
    FilesystemPathAccess access;
    bool covered;
  } cases[] = {
      {"/work/ws/a", RW, true},  {"/data/x", RO, true},    {"/data/x", RW, false},
      {"/data/out/y", RW, true}, {"/database", RO, false}, {"/", RO, false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_covering_grant(roots, c.path, c.access), c.covered) << c.path;
  EXPECT_FALSE(find_covering_grant({}, "/work/ws", RO));
}

class PathGrants : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    outside = fs::canonical(app.dir().path()) / "outside";
    fs::create_directories(outside / "project" / "src");
    fs::create_directories(outside / "project" / "secrets");
    std::ofstream(outside / "project" / "src" / "main.c") << "int main;";
    std::ofstream(outside / "project" / "secrets" / "key") << "hidden";
  }
  std::future<std::optional<ToolResult>> ask(const fs::path& path, const char* access = "read_only") {
    return start("fs_request_grant", {{"path", path.string()}, {"access", access}, {"reason", "need the sources"}});
  }
  fs::path outside;
};

TEST_F(PathGrants, NarrowedApprovalGrantsTheSubpathForTheRestOfTheRun) {
  auto f = ask(outside / "project");
  auto request = wait_path_grant();
  EXPECT_EQ(request.requested_path, (outside / "project").string());
  EXPECT_EQ(request.reason, "need the sources");
  EXPECT_EQ(request.agent_id, agent_id);
  auto ok =
      decide_path(request.request_id,
                  {{"kind", "allowOnce"}, {"path", (outside / "project/./src/").string()}, {"access", "read_only"}});
  ASSERT_TRUE(ok.ok) << ok.json;
  auto r = settled(f);
  ASSERT_TRUE(r && *r && **r);
  json expected = {{"access", "read_only"},
                   {"granted", true},
                   {"note", std::string(kOnceGrantNote)},
                   {"path", (outside / "project/src").string()},
                   {"scope", "once"}};
  EXPECT_EQ((***r).dump(), expected.dump());

  auto read = call("fs_read", {{"path", (outside / "project/src/main.c").string()}});
  ASSERT_TRUE(read) << read.error();
  auto sibling = call("fs_read", {{"path", (outside / "project/secrets/key").string()}});
  ASSERT_FALSE(sibling);
  EXPECT_NE(sibling.error().text.find("outside the agent's allowed filesystem grants"), std::string::npos);
  // Asked again in the same run: already granted, nothing put to the user.
  auto again = call("fs_request_grant",
                    {{"path", (outside / "project/src").string()}, {"access", "read_only"}, {"reason", "again"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["scope"], "already-granted");
  EXPECT_EQ(events("path-grants://request").size(), 1u);

  auto n = notices();
  ASSERT_GE(n.size(), 1u);
  EXPECT_EQ(n[0].kind, records::RunNoticeKind::PathGranted);
  EXPECT_EQ(n[0].message, "User granted `" + (outside / "project/src").string() + "` (read_only) for this run");
}

TEST_F(PathGrants, ApprovalsMayOnlyNarrow) {
  struct Case {
    std::string path;
    const char* access;
    std::string error;
  } cases[] = {
      {(outside).string(), "read_only", "is not the requested path"},
      {(outside / "project/../elsewhere").string(), "read_only", "is not the requested path"},
      {(outside / "projects").string(), "read_only", "is not the requested path"},
      {"project/src", "read_only", "is not the requested path"},
      {(outside / "project").string(), "read_write",
       "Approval may not upgrade access from read_only to read_write; the modal may only downgrade"},
  };
  for (const auto& c : cases) {
    decisions::PathGrantRequest view{"id", workspace_id, agent_id, std::nullopt, (outside / "project").string(),
                                     RO,   "r"};
    auto r = commands::validate_path_grant_approval(
        view, decisions::AllowOncePathGrant{c.path, std::string(c.access) == "read_write" ? RW : RO});
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.path << ": " << r.error();
  }
  // A read_write request may be granted read_only; the path comes back in normal form.
  decisions::PathGrantRequest rw{"id", workspace_id, agent_id, std::nullopt, (outside / "project").string(), RW, "r"};
  auto narrowed = commands::validate_path_grant_approval(
      rw, decisions::AllowAlwaysPathGrant{(outside / "project/src/../src//").string(), RO,
                                          decisions::DecisionScope::Agent});
  ASSERT_TRUE(narrowed) << narrowed.error();
  EXPECT_EQ(std::get<decisions::AllowAlwaysPathGrant>(*narrowed).path, (outside / "project/src").string());

  // Through the command, a widening ends the waiting run: the request is gone unanswered.
  auto f = ask(outside / "project");
  auto request = wait_path_grant();
  auto wide =
      decide_path(request.request_id, {{"kind", "allowOnce"}, {"path", outside.string()}, {"access", "read_only"}});
  EXPECT_FALSE(wide.ok);
  auto r = settled(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(context.cancel.is_cancelled());
  auto twice = decide_path(request.request_id, {{"kind", "deny"}});
  EXPECT_EQ(json::parse(twice.json),
            "No pending path-grant with request_id `" + request.request_id + "` (already resolved or cleared)");
}

TEST_F(PathGrants, DenialReachesTheModelAndTheRun) {
  auto f = ask(outside / "project", "read_write");
  auto request = wait_path_grant();
  ASSERT_TRUE(decide_path(request.request_id, {{"kind", "deny"}}).ok);
  auto r = settled(f);
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  std::string text = "User denied path grant for `" + (outside / "project").string() + "`";
  EXPECT_EQ((*r)->error().text, text);
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].kind, records::RunNoticeKind::PathGrantDenied);
  EXPECT_EQ(n[0].message, text);
}

TEST_F(PathGrants, AlwaysGrantsAreStoredOncePerPath) {
  auto grants = [&] { return app.config_of(workspace_id).agents.front().execution.filesystem.extra_paths; };
  std::size_t before = grants().size();
  for (const char* access : {"read_only", "read_only", "read_write"}) {
    auto f = ask(outside / "project", "read_write");
    auto request = wait_path_grant();
    auto ok = decide_path(
        request.request_id,
        {{"kind", "allowAlways"}, {"path", (outside / "project").string()}, {"access", access}, {"scope", "agent"}});
    ASSERT_TRUE(ok.ok) << ok.json;
    auto r = settled(f);
    ASSERT_TRUE(r && *r && **r);
    EXPECT_EQ((***r)["scope"], "always");
    context.shared->approved_grants.take();  // as in a later run
  }
  auto list = grants();
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list.back().path, (outside / "project").string());
  EXPECT_EQ(list.back().access, RW);
  ASSERT_TRUE(list.back().origin);
  EXPECT_EQ(std::get<config::ApprovalGrant>(*list.back().origin).reason, "need the sources");
}

TEST_F(PathGrants, AlwaysNeedsAnAgentToStoreItWith) {
  context.automation_id.reset();
  auto f = ask(outside / "project");
  auto request = wait_path_grant();
  auto r = decide_path(
      request.request_id,
      {{"kind", "allowAlways"}, {"path", (outside / "project").string()}, {"access", "read_only"}, {"scope", "agent"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), "Cannot persist path grant: pending entry has no agent_id");
  EXPECT_TRUE(settled(f));
}

// The narrowest grant, one file, serves every filesystem tool, and only that file: a
// sibling in its folder stays outside.
TEST_F(PathGrants, AGrantOfOneFileServesEveryFileToolAndOnlyThatFile) {
  const fs::path note = outside / "project" / "note.txt";
  std::ofstream(note) << "a note\n";
  for (const char* access : {"read_only", "read_write"}) {
    auto f = ask(note, access);
    auto request = wait_path_grant();
    ASSERT_TRUE(
        decide_path(request.request_id, {{"kind", "allowOnce"}, {"path", note.string()}, {"access", access}}).ok);
    auto granted = settled(f);
    ASSERT_TRUE(granted && *granted && **granted) << (granted && *granted ? (*granted)->error().text : "");
    if (std::string(access) == "read_only") {
      auto write = call("fs_write", {{"path", note.string()}, {"content", "no"}});
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().text, "Path " + note.string() + " is not writable for this agent");
    }
  }

  struct Case {
    std::string tool;
    json args;
    std::string member, expected;  // a member of the result and its dump
  } cases[] = {
      {"fs_read", {{"path", note.string()}}, "content", json("a note\n").dump()},
      {"fs_list",
       {{"path", note.string()}},
       "entries",
       json::array({{{"kind", "file"}, {"path", note.string()}}}).dump()},
      {"fs_glob",
       {{"pattern", (outside / "project" / "*.txt").string()}},
       "matches",
       json::array({{{"kind", "file"}, {"path", note.string()}}}).dump()},
      {"fs_write", {{"path", note.string()}, {"content", "rewritten"}}, "bytesWritten", "9"},
      {"fs_read", {{"path", note.string()}}, "content", json("rewritten").dump()},
      // The workspace's own walk goes on past the file's grant.
      {"fs_glob", {{"pattern", "*.none"}}, "matches", "[]"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    ASSERT_TRUE(r) << c.tool << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ((*r)[c.member].dump(), c.expected) << c.tool << " " << c.args.dump();
  }

  const fs::path sibling = outside / "project" / "other.txt";
  std::ofstream(sibling) << "not granted";
  auto beside = call("fs_read", {{"path", sibling.string()}});
  ASSERT_FALSE(beside);
  EXPECT_NE(beside.error().text.find("outside the agent's allowed filesystem grants"), std::string::npos)
      << beside.error();
  // Nothing lies below a file.
  auto below = call("fs_read", {{"path", (note / "x").string()}});
  ASSERT_FALSE(below);
}

// A write the user's review would not show (a file git ignores, one of git's rule files) is
// covered by no grant of the workspace: fs_write refuses it and says why, the request for it
// goes to the card with that reason, and a grant of the one path lets it be written.
TEST_F(PathGrants, APathReviewWouldNotShowNeedsAGrantOfItsOwn) {
  const fs::path project = fs::canonical(root) / "project";
  fs::create_directories(project);
  std::ofstream(project / ".gitignore") << ".venv/\n";
  platform::Command git;
  git.argv = {"git", "init", "-q"};
  git.cwd = project;
  auto made = platform::run_to_completion(git);
  ASSERT_TRUE(made && made->status.success());
  // The user's virtual environment, which the repository ignores.
  fs::create_directories(project / ".venv" / "lib");
  const fs::path pth = project / ".venv" / "lib" / "evil.pth", other = project / ".venv" / "lib" / "other.pth";
  auto refused = call("fs_write", {{"path", pth.string()}, {"content", "import os\n"}, {"createParents", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Path " + pth.string() +
                                      " is not writable for this agent: ignored by git in this repository: you would "
                                      "not see this change in git status. A grant of this path (fs_request_grant) "
                                      "lets it be written.");
  auto f = ask(pth, "read_write");
  auto request = wait_path_grant();
  EXPECT_EQ(request.hidden_from_review,
            "ignored by git in this repository: you would not see this change in git status");
  ASSERT_TRUE(
      decide_path(request.request_id, {{"kind", "allowOnce"}, {"path", pth.string()}, {"access", "read_write"}}).ok);
  auto granted = settled(f);
  ASSERT_TRUE(granted && *granted && **granted);
  auto written = call("fs_write", {{"path", pth.string()}, {"content", "import os\n"}, {"createParents", true}});
  EXPECT_TRUE(written) << written.error();
  EXPECT_FALSE(call("fs_write", {{"path", other.string()}, {"content", "import os\n"}})) << "only the path granted";
  // Read access, and a file review shows, are covered as before.
  auto readable = call("fs_request_grant", {{"path", pth.string()}, {"access", "read_only"}, {"reason", "r"}});
  ASSERT_TRUE(readable) << readable.error();
  EXPECT_EQ((*readable)["scope"], "already-granted");
  auto shown =
      call("fs_request_grant", {{"path", (project / "src.py").string()}, {"access", "read_write"}, {"reason", "r"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["scope"], "already-granted");
  // A rule file whose text would hide what review shows is refused the same way.
  std::ofstream(project / "main.py") << "x\n";
  auto hides = call("fs_write", {{"path", (project / ".gitignore").string()}, {"content", ".venv/\n*.py\n"}});
  ASSERT_FALSE(hides);
  EXPECT_NE(hides.error().text.find("main.py (ignored by git with this rule file)"), std::string::npos)
      << hides.error();
  EXPECT_TRUE(call("fs_write", {{"path", (project / ".gitignore").string()}, {"content", ".venv/\n*.log\n"}}));
}

}  // namespace
}  // namespace path_grant_test
}  // namespace vexa::assistant::tools::testing

/*
 * Exercises the four file tools (read, write, list and glob) against real folders, along with the
 * glob matcher and the two walkers called directly. A typical test lays out files under a
 * temporary workspace, builds a run context, calls one tool and compares the returned JSON or the
 * error text. Refusals by the grants are checked twice: in the returned error and in the notice
 * list the context shares with the tool. That list grows across calls, so a test that counts
 * notices depends on which calls used the same context beforehand. The expected operating system
 * errors carry Linux wording and numbers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/fs_tools.hpp"
#include "assistant/tools/files/fs_walk.hpp"
#include "assistant/tools/files/glob_pattern.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace vexa::assistant::tools {
namespace fs_tools_test {
namespace {
namespace fs = std::filesystem;
using config::FilesystemPathAccess;
using config::FilesystemPathGrant;
using nlohmann::json;
using records::RunNoticeKind;
using vexa::testing::TempDir;

// The default text serves tests in which only the file's presence matters. Many callers pass paths
// whose parent folders do not exist yet, so the helper underneath has to create them.
void write_file(const fs::path& p, const std::string& text = "x") { vexa::testing::write_test_file(p, text); }
std::string read_back(const fs::path& p) { return vexa::testing::read_test_file(p); }

// Builds the full refusal text for a path no grant covers. It is compared as a whole against both
// the error and the notice, so a wording change in the tools must be matched here.
std::string outside(const fs::path& p) {
  return "Path " + p.string() + " is outside the agent's allowed filesystem grants";
}

// A workspace folder `ws` and a folder `out` beside it that no grant covers.
class FsTools : public ::testing::Test {
 protected:
  // Must stay declared before `ws` and `out`: members are initialized in declaration order, and
  // both paths are built from it.
  TempDir tmp;
  fs::path ws = tmp / "ws";
  fs::path out = tmp / "out";

  // Both folders exist before each test, so a refusal for something under `out` cannot be mistaken
  // for a missing folder.
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(out);
  }

  // Each call makes a new shared notice list, so contexts do not see one another's notices. A test
  // that passes `context()` straight into a tool keeps no handle on the list and cannot inspect it
  // afterwards.
  ToolContext context(std::vector<FilesystemPathGrant> extra = {}) const {
    ToolContext c;
    c.session_id = "session-1";
    c.run_id = "run-1";
    c.agent_workspace_root = ws;
    c.execution.filesystem.extra_paths = std::move(extra);
    c.shared = std::make_shared<RunSharedLists>();
    return c;
  }

  static std::vector<records::RunNotice> notices(const ToolContext& c) { return c.shared->notices.copy(); }

  // Demands exactly one notice on the context, so call it before anything else on that context is
  // refused. The size check is an ASSERT because the lines after it index the first element; its
  // failure leaves this helper only, and the calling test goes on.
  static void expect_one_denial(const ToolContext& c, const std::string& message) {
    auto list = notices(c);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, RunNoticeKind::PathDenied);
    EXPECT_EQ(list[0].message, message);
    EXPECT_GT(list[0].timestamp, 0);
  }
};

FilesystemPathGrant grant(const fs::path& p, FilesystemPathAccess access) {
  FilesystemPathGrant g;
  g.path = p.string();
  g.access = access;
  return g;
}

// Keeps the order of the entries, so comparing its result checks the sort order as well as the set
// of paths. An entry without a "path" member throws instead of being skipped.
std::vector<std::string> paths_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at("path").get<std::string>());
  return out;
}

// ---- fs_read ----

TEST_F(FsTools, ReadReturnsTheRequestedWindowOfCharacters) {
  write_file(ws / "ten.txt", "0123456789");
  write_file(ws / "wide.txt", "\xC3\xA9\xC3\xA0\xC3\xBC");  // three two-byte characters
  struct Case {
    std::string file;
    std::optional<std::uint64_t> offset, limit;
    std::string content;
    // The offset and limit the tool reports back are the ones it applied, which differ from the
    // requested ones when a default or a cap comes into play.
    std::uint64_t want_offset, want_limit;
    bool truncated;
  };
  // Offsets and limits count characters, not bytes: offset 1 with limit 1 in the wide file yields
  // its second character, bytes 2 and 3. Truncated means text remains after the window, so 7 + 3 =
  // 10 on ten characters is not truncated while 4 + 3 = 7 is. An offset of 50 is pulled back to
  // the end, 10. A missing limit becomes 20000, and 500000 is cut to 200000.
  const Case cases[] = {
      {"ten.txt", 4, 3, "456", 4, 3, true},
      {"ten.txt", 8, 3, "89", 8, 3, false},
      {"ten.txt", 7, 3, "789", 7, 3, false},
      {"ten.txt", 50, std::nullopt, "", 10, 20000, false},
      {"ten.txt", std::nullopt, std::nullopt, "0123456789", 0, 20000, false},
      {"ten.txt", std::nullopt, 500000, "0123456789", 0, 200000, false},
      {"wide.txt", 1, 1, "\xC3\xA0", 1, 1, true},
      {"wide.txt", 3, std::nullopt, "", 3, 20000, false},
      {"wide.txt", 0, 3, "\xC3\xA9\xC3\xA0\xC3\xBC", 0, 3, false},
  };
  auto c = context();
  for (const auto& k : cases) {
    auto r = run_fs_read(c, {k.file, k.offset, k.limit});
    ASSERT_TRUE(r.has_value()) << k.file << ": " << r.error();
    EXPECT_EQ((*r)["content"], k.content) << k.file << " offset " << k.offset.value_or(0);
    EXPECT_EQ((*r)["offset"], k.want_offset) << k.file;
    EXPECT_EQ((*r)["limit"], k.want_limit) << k.file;
    EXPECT_EQ((*r)["truncated"], k.truncated) << k.file << " offset " << k.offset.value_or(0);
    EXPECT_EQ((*r)["path"], (ws / k.file).string());
  }
}

TEST_F(FsTools, ReadResultMembersAreInNameOrder) {
  write_file(ws / "a.txt", "abc");
  auto r = run_fs_read(context(), {"a.txt", 1, 1});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Comparing the whole dump pins the member names, their order and the absence of extra members.
  // The path is spliced in without JSON escaping, so this relies on a temporary path that has no
  // quotes or backslashes.
  EXPECT_EQ(r->dump(),
            R"({"content":"b","limit":1,"offset":1,"path":")" + (ws / "a.txt").string() + R"(","truncated":true})");
}

TEST_F(FsTools, ReadFailuresCarryTheirExactTexts) {
  // The explicit length of 9 covers two letters, two bytes that cannot occur in UTF-8, a space and
  // "tail".
  write_file(ws / "bad.bin", std::string("ok\xff\xfe tail", 9));
  write_file(out / "secret.txt", "s");
  struct Case {
    std::string path;
    std::string error;
    bool notice;
  };
  // An empty path resolves to the workspace folder itself, which is why it fails as a directory
  // and not as missing. The "../out" case shows that the path is normalized before it is reported:
  // the text names the plain path under `out`. Only the two refusals by the grants leave a notice.
  const Case cases[] = {
      {"bad.bin", "Failed to read " + (ws / "bad.bin").string() + ": stream did not contain valid UTF-8", false},
      {"", "Failed to read " + ws.string() + ": Is a directory (os error 21)", false},
      {"missing.txt", "Path does not exist: " + (ws / "missing.txt").string(), false},
      // A name that reads like a refusal is no refusal by the grants.
      {"not writable.txt", "Path does not exist: " + (ws / "not writable.txt").string(), false},
      {"../out/secret.txt", outside(out / "secret.txt"), true},
      {(out / "secret.txt").string(), outside(out / "secret.txt"), true},
  };
  for (const auto& k : cases) {
    // A new context per case keeps the notice of one refusal from being counted in the next.
    auto c = context();
    auto r = run_fs_read(c, {k.path, std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value()) << k.path;
    EXPECT_EQ(r.error().text, k.error);
    if (k.notice) expect_one_denial(c, k.error);
    else EXPECT_TRUE(notices(c).empty()) << k.path;
  }
}

TEST_F(FsTools, ReadRefusesALinkLeadingOutOfTheWorkspace) {
  write_file(out / "secret.txt", "s");
  // By its name the link lies inside the workspace, so only following it to its target can reveal
  // that the file is outside.
  fs::create_symlink(out / "secret.txt", ws / "alias.txt");
  auto c = context();
  auto r = run_fs_read(c, {"alias.txt", std::nullopt, std::nullopt});
  ASSERT_FALSE(r.has_value());
  // Only the common part of the refusal is pinned, not which path it names. The notice must still
  // repeat the returned error word for word.
  EXPECT_NE(r.error().text.find("outside the agent's allowed filesystem grants"), std::string::npos) << r.error();
  expect_one_denial(c, r.error().text);
}

// The read goes through the file a chunk at a time; windows, counts and the UTF-8 check
// hold across chunk boundaries, which here fall inside three-byte characters.
TEST_F(FsTools, ReadStreamsLargeFilesAndChecksAllOfThem) {
  const std::string euro = "\xE2\x82\xAC";
  std::string big;
  for (int i = 0; i < 800'000; ++i) big += euro;  // 2.4 MB, 800000 characters
  write_file(ws / "big.txt", big);
  // Byte positions are three times the character offsets. 349524 starts at byte 1048572, so its
  // nine bytes cross the 1 MiB mark inside the second character; 699049 starts at 2097147 and
  // crosses 2 MiB inside its second character too. At 799998 only two characters are left of the
  // five asked for, so nothing is truncated.
  struct Case {
    std::uint64_t offset, limit;
    std::size_t chars;
    bool truncated;
  } cases[] = {{349'524, 3, 3, true}, {699'049, 2, 2, true}, {799'998, 5, 2, false}, {0, 200'000, 200'000, true}};
  auto c = context();
  for (const auto& k : cases) {
    auto r = run_fs_read(c, {"big.txt", k.offset, k.limit});
    ASSERT_TRUE(r) << r.error();
    std::string want;
    for (std::size_t i = 0; i < k.chars; ++i) want += euro;
    EXPECT_EQ((*r)["content"], want) << k.offset;
    EXPECT_EQ((*r)["truncated"], k.truncated) << k.offset;
  }
  // One bad byte far past the window still fails the whole read, as does a character cut
  // off at the end.
  write_file(ws / "late.bin", big + "\xFF" + "tail");
  // The last two bytes are a correct beginning of a three-byte character, so the error shows only
  // once the file ends without the third.
  write_file(ws / "cut.txt", big + "\xE2\x82");
  for (const char* name : {"late.bin", "cut.txt"}) {
    // The window is the first ten characters, some 2.4 million bytes ahead of the bad ones. A read
    // that stopped once its window was full would wrongly succeed here.
    auto r = run_fs_read(c, {name, 0, 10});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, "Failed to read " + (ws / name).string() + ": stream did not contain valid UTF-8");
  }
  // Surrogates and overlong forms are not UTF-8 either.
  for (const std::string bad : {"\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80"}) {
    // In turn these encode a surrogate, a slash in two bytes, a slash in three bytes, and a code
    // point just above U+10FFFF. Each has the outer shape of a multi-byte sequence, so checking
    // only the lead and continuation bits would not reject them all.
    write_file(ws / "odd.txt", "ok" + bad);
    EXPECT_FALSE(run_fs_read(c, {"odd.txt", 0, 10})) << bad;
  }
}

TEST_F(FsTools, ACancelledRunStopsARead) {
  write_file(ws / "a.txt", "abc");
  auto c = context();
  // Cancelling before the call makes the outcome certain without a second thread. It also requires
  // the flag to be looked at even for a file of three bytes.
  c.cancel.cancel();
  auto r = run_fs_read(c, {"a.txt", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to read " + (ws / "a.txt").string() + ": the run was cancelled");
}

// A missing workspace is a matter of setup, not a refusal by the grants, hence the fixed error
// text and no notice. All four calls share one context, so the single check at the end covers them
// together.
TEST_F(FsTools, EveryToolFailsWithoutAnAgentWorkspaceAndLeavesNoNotice) {
  auto c = context();
  c.agent_workspace_root.reset();
  std::vector<Result<json>> results{run_fs_read(c, {"a", std::nullopt, std::nullopt}),
                                    run_fs_write(c, {"a", "x", false}), run_fs_list(c, {".", false, std::nullopt}),
                                    run_fs_glob(c, {"*", std::nullopt})};
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kNoAgentWorkspace);
  }
  EXPECT_TRUE(notices(c).empty());
}

// ---- fs_write ----

TEST_F(FsTools, WriteCreatesOrReplacesTheWholeFileAndCountsBytes) {
  auto c = context();
  // The text is five characters but six bytes, since the accented letter takes two; the count
  // reported must be 6.
  auto r = run_fs_write(c, {"notes.md", "h\xC3\xA9llo", false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytesWritten":6,"path":")" + (ws / "notes.md").string() + R"("})");
  EXPECT_EQ(read_back(ws / "notes.md"), "h\xC3\xA9llo");

  // The old content is longer than the new, so a write that failed to cut the file down would
  // leave the old tail behind "short".
  write_file(ws / "long.txt", "a much longer original text");
  ASSERT_TRUE(run_fs_write(c, {(ws / "long.txt").string(), "short", false}).has_value());
  EXPECT_EQ(read_back(ws / "long.txt"), "short");

  // Writing empty text is a valid request and must still produce the file.
  ASSERT_TRUE(run_fs_write(c, {"empty.txt", "", false}).has_value());
  EXPECT_TRUE(fs::exists(ws / "empty.txt"));
  EXPECT_EQ(fs::file_size(ws / "empty.txt"), 0u);
}

TEST_F(FsTools, WriteUnderAMissingFolderNeedsCreateParents) {
  auto c = context();
  fs::path target = ws / "a" / "b" / "c.txt";
  auto r = run_fs_write(c, {"a/b/c.txt", "x", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Failed to write " + target.string() + ": No such file or directory (os error 2)");
  // The failed attempt must not leave even the first folder, or the next call would no longer
  // start from a missing chain.
  EXPECT_FALSE(fs::exists(ws / "a"));

  auto ok = run_fs_write(c, {"a/b/c.txt", "x", true});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_back(target), "x");
  EXPECT_TRUE(notices(c).empty());

  // A plain file stands where a folder is needed. The failure then belongs to making the parents,
  // and its text says so, unlike the "Failed to write" text above.
  write_file(ws / "plain", "file, not folder");
  auto blocked = run_fs_write(c, {"plain/d.txt", "x", true});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text, "Failed to create parent directories for " + (ws / "plain" / "d.txt").string() +
                                      ": Not a directory (os error 20)");
}

TEST_F(FsTools, WriteUnderAReadOnlyGrantIsRefusedWithANotice) {
  fs::path docs = ws / "docs";
  write_file(docs / "x.md", "keep");
  // The grant names a folder inside the workspace, so here a read-only grant narrows the write
  // access the workspace would otherwise give. Reading the same file through the same context
  // still works.
  auto c = context({grant(docs, FilesystemPathAccess::ReadOnly)});
  auto r = run_fs_write(c, {"docs/x.md", "changed", false});
  ASSERT_FALSE(r.has_value());
  const std::string want = "Path " + (docs / "x.md").string() + " is not writable for this agent";
  EXPECT_EQ(r.error().text, want);
  // Checked before the write outside the workspace, because the helper accepts one notice only and
  // that call is refused on the same context.
  expect_one_denial(c, want);
  EXPECT_EQ(read_back(docs / "x.md"), "keep");
  EXPECT_TRUE(run_fs_read(c, {"docs/x.md", std::nullopt, std::nullopt}).has_value());

  auto outside_write = run_fs_write(c, {(out / "new.txt").string(), "x", false});
  ASSERT_FALSE(outside_write.has_value());
  EXPECT_EQ(outside_write.error().text, outside(out / "new.txt"));
  EXPECT_FALSE(fs::exists(out / "new.txt"));
}

// Both halves leave the link's target untouched. The first link points inside the workspace, so
// the grants would allow its target; it is still refused, with the error Linux gives for opening a
// link that must not be followed.
TEST_F(FsTools, WriteNeverFollowsALinkAtTheFinalComponent) {
  write_file(ws / "target.txt", "original");
  fs::create_symlink(ws / "target.txt", ws / "inside-link.txt");
  auto c = context();
  auto r = run_fs_write(c, {"inside-link.txt", "replaced", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Failed to write " + (ws / "inside-link.txt").string() +
                                ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_back(ws / "target.txt"), "original");

  write_file(out / "victim.txt", "original");
  fs::create_symlink(out / "victim.txt", ws / "outside-link.txt");
  auto escaped = run_fs_write(c, {"outside-link.txt", "replaced", false});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(read_back(out / "victim.txt"), "original");
}

TEST_F(FsTools, CreateParentsNeverBuildsFoldersOutsideTheWorkspace) {
  // A dangling link whose target a mkdir would create outside.
  fs::create_symlink(out / "made", ws / "door");
  // The requested path is inside the workspace by name, but its first component leads out to a
  // folder that does not exist yet. The check therefore has to see through a link even when its
  // target is missing, and do so before any folder is made.
  auto c = context();
  auto r = run_fs_write(c, {"door/inner/f.txt", "x", true});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("outside the agent's allowed filesystem grants"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(out / "made"));
  expect_one_denial(c, r.error().text);
}

TEST_F(FsTools, WriteNeverCreatesAFileThroughALinkPlantedAtItsName) {
  // A link to a file that is not there yet, inside the workspace: creating the name would
  // create the link's target.
  fs::create_symlink(ws / "target.txt", ws / "planted.txt");
  // Link and target both lie in the workspace, so this is an error from opening the file and not a
  // refusal by the grants.
  auto c = context();
  auto r = run_fs_write(c, {"planted.txt", "x", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Failed to write " + (ws / "planted.txt").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(ws / "target.txt"));
}

TEST_F(FsTools, WriteRefusesProtectedPathsBeforeMakingAnyFolder) {
  write_file(ws / ".vexa" / "config.json", "{}");
  auto c = context();
  // Only the first of these files exists. The last one sits two folders down, which shows that the
  // protected name counts at any of these depths and not only at the top.
  for (const char* path : {".vexa/config.json", ".claude/settings.json", ".git/config", "deep/er/.mcp.json"}) {
    // Asking for parents matters: had the folders been made before the check, the absence test
    // below would find them.
    auto r = run_fs_write(c, {path, "{\"hooks\":{}}", true});
    ASSERT_FALSE(r) << path;
    // Only the beginning is compared, because a reason follows the colon.
    EXPECT_TRUE(r.error().text.starts_with("Path " + (ws / path).string() + " is not writable for this agent: "))
        << r.error();
  }
  EXPECT_EQ(read_back(ws / ".vexa" / "config.json"), "{}");
  for (const char* made : {".claude", ".git", "deep"}) EXPECT_FALSE(fs::exists(ws / made)) << made;
  EXPECT_EQ(notices(c).size(), 4u);
  // The folder is not barred as a whole: a file under its memory part can be written, including
  // the folder it needs.
  ASSERT_TRUE(run_fs_write(c, {".vexa/memory/state.md", "# State", true}));
  EXPECT_EQ(read_back(ws / ".vexa" / "memory" / "state.md"), "# State");
}

// A model's one call asking for a chain of folders no path name can reach: refused for what
// it is before any folder is made.
TEST_F(FsTools, AnOverlongParentChainIsRefusedAndLeavesNothing) {
  auto c = context();
  std::string chain;
  // 15000 repeats of two bytes make a 30000-byte path, far beyond the 4096 Linux accepts, although
  // each single name is just one letter.
  for (int i = 0; i < 15'000; ++i) chain += "d/";
  auto r = run_fs_write(c, {chain + "x.txt", "x", true});
  ASSERT_FALSE(r);
  // The failure messages print only 200 characters, as the error repeats the whole chain.
  EXPECT_TRUE(r.error().text.starts_with("Failed to create parent directories for " + ws.string() + "/d/d/"))
      << r.error().text.substr(0, 200);
  EXPECT_TRUE(r.error().text.ends_with(": File name too long (os error 36)"))
      << r.error().text.substr(r.error().text.size() - 200);
  EXPECT_FALSE(fs::exists(ws / "d"));
  EXPECT_TRUE(notices(c).empty());

  // A name the file system refuses halfway: the folders made before it go again, the
  // ones that were there stay.
  fs::create_directories(ws / "kept");
  // Here the path as a whole is short enough, but one name of 300 bytes exceeds the usual limit of
  // 255. The trouble therefore appears only after `a` and `b` could be made, and those two must be
  // removed again while `kept` stays.
  auto half = run_fs_write(c, {"kept/a/b/" + std::string(300, 'n') + "/x.txt", "x", true});
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().text.ends_with(": File name too long (os error 36)")) << half.error();
  EXPECT_TRUE(fs::is_directory(ws / "kept"));
  EXPECT_FALSE(fs::exists(ws / "kept" / "a"));
}

// Listings and globs on a chain 20,000 folders deep answer: within their limit, or with a
// clear error past the depth bound.
TEST_F(FsTools, ListAndGlobAnswerOnAChainTwentyThousandFoldersDeep) {
  // Declared before the chain is built, so that a failed ASSERT further down still runs its
  // destructor. As a local it also goes before the fixture's temporary folder does.
  vexa::testing::RemovedAtEnd chain{ws / "deep"};
  ASSERT_TRUE(vexa::testing::make_deep_chain(ws / "deep", 20'000));
  auto c = context();
  // Each level holds one folder, so the default limit of 200 is reached 200 levels down, before
  // the depth bound of 256. That is why this call succeeds with a truncated result.
  auto listed = run_fs_list(c, {"deep", true, std::nullopt});
  ASSERT_TRUE(listed) << listed.error().text.substr(0, 300);
  EXPECT_EQ((*listed)["truncated"], true);
  EXPECT_EQ((*listed)["entries"].size(), 200u);
  // Neither call can stop early: the list may collect 2000 entries, which would take 2000 levels,
  // and the glob pattern matches nothing, so its limit does not help. Both run into the depth
  // bound and must return an error instead of a partial result.
  struct Case {
    std::string what;
    Result<json> out;
  } cases[] = {
      {"list", run_fs_list(c, {"deep", true, 2000})},
      {"glob", run_fs_glob(c, {"**/nothing", std::nullopt})},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.out) << k.what;
    EXPECT_TRUE(k.out.error().text.starts_with("Failed to list " + (ws / "deep" / "d").string())) << k.what;
    EXPECT_TRUE(k.out.error().text.ends_with(": folders nest deeper than 256 levels")) << k.what;
  }
}

// ---- fs_list ----

TEST_F(FsTools, ListStopsAtTheLimitAndReportsTruncationEvenWhenNothingIsLeft) {
  fs::path many = ws / "many";
  // Starting at 1000 gives all names four digits, so byte order and numeric order agree: f1000 to
  // f1199.
  for (int i = 0; i < 200; ++i) write_file(many / ("f" + std::to_string(1000 + i)));
  auto c = context();
  // Exactly 200 files meet the default limit of 200. The flag is set because the limit was
  // reached; the tool does not look for a further entry.
  auto all = run_fs_list(c, {"many", false, std::nullopt});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ((*all)["entries"].size(), 200u);
  EXPECT_EQ((*all)["limit"], 200);
  EXPECT_EQ((*all)["truncated"], true);
  EXPECT_EQ((*all)["entries"][0]["path"], (many / "f1000").string());

  // The request for 5000 is cut to 2000, and the 200 files stay below that, so the same folder is
  // now reported as complete.
  auto wider = run_fs_list(c, {"many", false, 5000});
  ASSERT_TRUE(wider.has_value());
  EXPECT_EQ((*wider)["limit"], 2000);
  EXPECT_EQ((*wider)["entries"].size(), 200u);
  EXPECT_EQ((*wider)["truncated"], false);

  auto three = run_fs_list(c, {"many", false, 3});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(
      paths_of((*three)["entries"]),
      (std::vector<std::string>{(many / "f1000").string(), (many / "f1001").string(), (many / "f1002").string()}));
  EXPECT_EQ((*three)["truncated"], true);
}

TEST_F(FsTools, RecursiveListIsDepthFirstInByteOrderAndDoesNotEnterLinks) {
  fs::path t = ws / "tree";
  write_file(t / "b.txt");
  write_file(t / "B.txt");
  write_file(t / ".hidden");
  write_file(t / "a" / "inner.txt");
  write_file(t / "a" / "deep" / "z.txt");
  write_file(out / "o.txt");
  fs::create_symlink(out, t / "link");
  auto c = context();
  auto r = run_fs_list(c, {"tree", true, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The order follows byte values: the dot (0x2E), capital B (0x42), then a, b and l. A folder
  // comes right before its own contents. The link appears as an entry of its own, while o.txt
  // behind it does not appear at all.
  const json want = json::array({
      {{"kind", "file"}, {"path", (t / ".hidden").string()}},
      {{"kind", "file"}, {"path", (t / "B.txt").string()}},
      {{"kind", "directory"}, {"path", (t / "a").string()}},
      {{"kind", "directory"}, {"path", (t / "a" / "deep").string()}},
      {{"kind", "file"}, {"path", (t / "a" / "deep" / "z.txt").string()}},
      {{"kind", "file"}, {"path", (t / "a" / "inner.txt").string()}},
      {{"kind", "file"}, {"path", (t / "b.txt").string()}},
      {{"kind", "symlink"}, {"path", (t / "link").string()}},
  });
  EXPECT_EQ((*r)["entries"], want);
  EXPECT_EQ((*r)["recursive"], true);
  EXPECT_EQ((*r)["truncated"], false);

  auto flat = run_fs_list(c, {"tree", false, std::nullopt});
  ASSERT_TRUE(flat.has_value());
  // The five are the hidden file, B.txt, the folder a, b.txt and the link.
  EXPECT_EQ((*flat)["entries"].size(), 5u);
  EXPECT_EQ((*flat)["recursive"], false);

  // Truncation inside a subfolder ends the whole listing.
  auto cut = run_fs_list(c, {"tree", true, 4});
  // The first four entries are .hidden, B.txt, a and a/deep, so the limit is hit two folders down.
  // Neither z.txt nor the remaining siblings higher up may follow.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ((*cut)["entries"].back()["path"], (t / "a" / "deep").string());
  EXPECT_EQ((*cut)["truncated"], true);
}

TEST_F(FsTools, ListOfANonFolderNamesOnlyThatEntry) {
  write_file(ws / "one.txt");
  fs::create_symlink(ws / "one.txt", ws / "alias.txt");
  auto c = context();
  struct Case {
    std::string path, kind;
  };
  // Asking for recursion changes nothing for a single entry, yet the flag is echoed as given. The
  // alias is reported under its own name and as a symlink, not as the file it points to.
  for (const Case& k : {Case{"one.txt", "file"}, Case{"alias.txt", "symlink"}}) {
    auto r = run_fs_list(c, {k.path, true, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), json({{"entries", json::array({{{"kind", k.kind}, {"path", (ws / k.path).string()}}})},
                               {"limit", 200},
                               {"path", (ws / k.path).string()},
                               {"recursive", true},
                               {"truncated", false}})
                             .dump());
  }
}

TEST_F(FsTools, ListOfAnEmptyPathListsTheWorkspace) {
  write_file(ws / "top.txt");
  auto c = context();
  auto r = run_fs_list(c, {"", false, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The test writes only top.txt, but the workspace also holds .vexa by the time the tool lists
  // it, so the expected result has to include it.
  EXPECT_EQ(paths_of((*r)["entries"]), (std::vector<std::string>{(ws / ".vexa").string(), (ws / "top.txt").string()}));

  auto missing = run_fs_list(c, {"nope", false, std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Path does not exist: " + (ws / "nope").string());

  auto refused = run_fs_list(c, {out.string(), false, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, outside(out));
  // One notice in total also proves that the missing path just before was not recorded as a
  // denial.
  expect_one_denial(c, outside(out));
}

TEST_F(FsTools, ListOfAFolderThatCannotBeReadFails) {
  std::vector<FsEntry> entries;
  // Calls the walker directly, since the tool would answer an absent path with "Path does not
  // exist" before any listing starts.
  auto r = list_dir_into(ws / "gone", false, 10, entries);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Failed to list " + (ws / "gone").string() + ": No such file or directory (os error 2)");
}

TEST_F(FsTools, ListDoesNotDescendIntoABarredFolder) {
  write_file(ws / "keep" / "a.txt");
  write_file(ws / "shut" / "b.txt");
  std::vector<FsEntry> entries;
  // The last argument is the barred folder. It is still listed as an entry of its parent; only its
  // contents, here b.txt, are left out.
  auto r = list_dir_into(ws, true, 100, entries, ws / "shut");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.path.string());
  EXPECT_EQ(got,
            (std::vector<std::string>{(ws / "keep").string(), (ws / "keep/a.txt").string(), (ws / "shut").string()}));
}

// ---- glob matcher ----

TEST(GlobPattern, MatchesByItsRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.MD", "readme.md", true},
      {"*.MD", "docs/readme.md", false},
      {"*.md", ".hidden.md", true},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/c.md", false},
      {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},
      {"**/b", "xb", false},
      {"**", "a/b/c", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/**", "x", true},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.md", "\xC3\xA9.md", true},  // one character, two bytes
      {"a?b", "a/b", false},
      {"*", "a/b", false},
      {"[abc].md", "B.md", true},
      {"[!abc].md", "b.md", false},
      {"[!abc].md", "d.md", true},
      {"[a-c]x", "Bx", true},
      {"[!a-c]x", "Bx", false},
      {"[!a]", "/", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"{a,b}.md", "{a,b}.md", true},
      {"{a,b}.md", "a.md", false},
      {"\xC3\x84*", "\xC3\xA4x", false},  // only ASCII letters fold
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto g = compile_glob(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
    // The last case, many stars against a long run of one letter, would take a matcher that
    // retries each star in every combination an enormous time; it must finish promptly as well as
    // say no.
    EXPECT_EQ(glob_matches(*g, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobPattern, RejectsMalformedPatternsWithThePosition) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  // Positions count characters from zero: after the two-byte letter the bracket is reported at 1,
  // although it is byte 2. For a bad class the position is that of its opening bracket, and for
  // misplaced double stars that of the first star.
  const Case cases[] = {
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
      {"a[z-a]", "Pattern syntax error near position 1: invalid range pattern"},
      {"\xC3\xA9[", "Pattern syntax error near position 1: invalid range pattern"},
      {"***", "Pattern syntax error near position 0: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
  };
  for (const auto& c : cases) {
    auto g = compile_glob(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    EXPECT_EQ(g.error().text, c.error) << c.pattern;
  }
}

// ---- fs_glob ----

TEST_F(FsTools, GlobSearchesEveryRootAndListsAFileOnce) {
  write_file(ws / "readme.md");
  write_file(ws / "docs" / "readme.md");
  write_file(ws / "docs" / "b.txt");
  write_file(out / "docs" / "x.md");
  write_file(out / "docs" / "sub" / "y.md");
  // The second grant lies inside the workspace, so files under docs can be reached from two roots.
  // This overlap is what the checks for duplicates rest on.
  auto c = context({grant(out, FilesystemPathAccess::ReadOnly), grant(ws / "docs", FilesystemPathAccess::ReadOnly)});

  // A relative pattern is tried from each root. The workspace yields docs/readme.md and `out`
  // yields docs/x.md, while y.md is one folder too deep for the single star.
  auto rel = run_fs_glob(c, {"docs/*.md", std::nullopt});
  ASSERT_TRUE(rel.has_value()) << rel.error();
  EXPECT_EQ(paths_of((*rel)["matches"]),
            (std::vector<std::string>{(ws / "docs/readme.md").string(), (out / "docs/x.md").string()}));

  // Both the workspace and the docs root reach docs/readme.md, yet it is listed once. It precedes
  // the top-level readme.md because the walk goes through the docs folder first.
  auto deep = run_fs_glob(c, {"**/readme.md", std::nullopt});
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(paths_of((*deep)["matches"]),
            (std::vector<std::string>{(ws / "docs/readme.md").string(), (ws / "readme.md").string()}));

  auto upper = run_fs_glob(c, {"*.MD", std::nullopt});
  ASSERT_TRUE(upper.has_value());
  // The docs root itself holds readme.md at its top.
  EXPECT_EQ(paths_of((*upper)["matches"]),
            (std::vector<std::string>{(ws / "readme.md").string(), (ws / "docs/readme.md").string()}));
  // The prefix is 24 characters long, which is why the cut is made there; it pins the order of the
  // first two members.
  EXPECT_EQ(upper->dump().substr(0, 24), R"({"limit":200,"matches":[)");
  EXPECT_EQ((*upper)["matches"][0]["kind"], "file");
}

TEST_F(FsTools, GlobEchoesThePatternAndTrimsOnlyForMatching) {
  write_file(ws / "docs" / "a.md");
  // The escaped text holds a single backslash, which must act as a folder separator for the match
  // to succeed. Trimming and this conversion affect matching only; the pattern returned keeps its
  // spaces, backslash and line break.
  auto r = run_fs_glob(context(), {"  docs\\*.md \n", std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["pattern"], "  docs\\*.md \n");
  EXPECT_EQ(paths_of((*r)["matches"]), (std::vector<std::string>{(ws / "docs/a.md").string()}));
  EXPECT_EQ((*r)["truncated"], false);
  EXPECT_EQ((*r)["limit"], 200);
}

TEST_F(FsTools, GlobStopsAtItsLimit) {
  for (int i = 0; i < 5; ++i) write_file(ws / ("f" + std::to_string(i) + ".txt"));
  auto r = run_fs_glob(context(), {"*.txt", 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths_of((*r)["matches"]), (std::vector<std::string>{(ws / "f0.txt").string(), (ws / "f1.txt").string()}));
  EXPECT_EQ((*r)["truncated"], true);
  // 9000 is cut to 2000, the same cap the listing applies.
  EXPECT_EQ((*run_fs_glob(context(), {"*.txt", 9000}))["limit"], 2000);
}

TEST_F(FsTools, GlobFailuresCarryTheirExactTexts) {
  struct Case {
    std::string pattern, error;
  };
  // The first pattern is empty once trimmed. In the second the bracket follows the five characters
  // of "docs/", hence position 5.
  const Case cases[] = {
      {" \t ", "Glob pattern cannot be empty"},
      {"docs/[abc", "Invalid glob pattern: Pattern syntax error near position 5: invalid range pattern"},
  };
  for (const auto& k : cases) {
    auto c = context();
    auto r = run_fs_glob(c, {k.pattern, std::nullopt});
    ASSERT_FALSE(r.has_value()) << k.pattern;
    EXPECT_EQ(r.error().text, k.error);
    EXPECT_TRUE(notices(c).empty());
  }

  // A root that cannot be walked fails the whole glob.
  auto c = context({grant(tmp / "gone", FilesystemPathAccess::ReadOnly)});
  // This file would match in the workspace, so the failure shows that a partial result is not
  // returned when another root is missing.
  write_file(ws / "a.md");
  auto r = run_fs_glob(c, {"*.md", std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Failed to list " + (tmp / "gone").string() + ": No such file or directory (os error 2)");
}

TEST_F(FsTools, AbsoluteGlobMatchesFullPathsInsideTheRootsOnly) {
  write_file(ws / "docs" / "a.md");
  write_file(out / "docs" / "a.md");
  auto c = context();
  auto inside = run_fs_glob(c, {(ws / "docs").string() + "/*.md", std::nullopt});
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(paths_of((*inside)["matches"]), (std::vector<std::string>{(ws / "docs/a.md").string()}));

  // A base above the root is allowed: the walk stays in the roots.
  auto above = run_fs_glob(c, {tmp.path().string() + "/**/a.md", std::nullopt});
  // The pattern would fit the copy under `out` as well, but that folder belongs to no root, so
  // only the workspace file is found.
  ASSERT_TRUE(above.has_value()) << above.error();
  EXPECT_EQ(paths_of((*above)["matches"]), (std::vector<std::string>{(ws / "docs/a.md").string()}));

  // This base is neither inside a root nor above one, so the search could find nothing permitted
  // and is refused outright. The message speaks of a pattern, not a path.
  const std::string pattern = (out / "docs").string() + "/*.md";
  auto refused = run_fs_glob(c, {pattern, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  const std::string want = "Pattern " + pattern + " is outside the agent's allowed filesystem grants";
  EXPECT_EQ(refused.error().text, want);
  // The two earlier globs ran on this same context, so a single notice also shows that they left
  // none.
  expect_one_denial(c, want);
}

TEST_F(FsTools, GlobListsLinksButNeverWalksThroughThem) {
  write_file(out / "secret.md");
  write_file(out / "nested" / "deep.md");
  fs::create_symlink(out, ws / "portal");
  fs::create_symlink(out / "secret.md", ws / "alias.md");
  auto r = run_fs_glob(context(), {"**", std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Matches carry the links' own paths under the workspace, not the resolved ones under `out`.
  for (const auto& p : paths_of((*r)["matches"])) EXPECT_EQ(p.find(out.string()), std::string::npos) << p;
  json kinds = json::object();
  // Collected by path so the checks do not depend on order. A path that was not matched reads back
  // as null and fails its comparison.
  for (const auto& m : (*r)["matches"]) kinds[m["path"].get<std::string>()] = m["kind"];
  EXPECT_EQ(kinds[(ws / "portal").string()], "symlink");
  EXPECT_EQ(kinds[(ws / "alias.md").string()], "symlink");
  EXPECT_EQ(kinds[(ws / ".vexa").string()], "directory");
}

TEST(GlobWalk, SkipsScratchAndKeepsBroadRootsOutOfTheShieldedFolder) {
  TempDir tmp;
  fs::path home = tmp.path(), shielded = home / "w";
  write_file(home / "top.md");
  write_file(shielded / ".scratch" / "tmp.md");
  write_file(shielded / "ws1" / "mine.md");
  write_file(shielded / "ws2" / "theirs.md");
  // Each walk gets a new state because matches accumulate in it. The limit of 100 is far above the
  // few files here, so it does not affect the results, and paths are cut relative to `home` to
  // keep the expectations short.
  auto walk = [&](const fs::path& root, const char* pattern) {
    GlobWalkState state;
    state.glob = *compile_glob(pattern);
    state.limit = 100;
    state.shielded = shielded;
    auto r = walk_glob_matches(root, root, state);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    for (const auto& m : state.matches) out.push_back(m.path.lexically_relative(home).string());
    return out;
  };
  // Started from above, the walk does not enter the shielded folder, so neither workspace file
  // shows up. The next line shows that the folder itself is still listed by name.
  EXPECT_EQ(walk(home, "**/*.md"), (std::vector<std::string>{"top.md"}));
  EXPECT_EQ(walk(home, "*"), (std::vector<std::string>{"top.md", "w"}));
  // With the shielded folder as the root, its contents are walked, except for .scratch, whose
  // tmp.md is missing. The line after confirms that .scratch is skipped only for descent and still
  // appears as an entry.
  EXPECT_EQ(walk(shielded, "**/*.md"), (std::vector<std::string>{"w/ws1/mine.md", "w/ws2/theirs.md"}));
  EXPECT_EQ(walk(shielded, "*"), (std::vector<std::string>{"w/.scratch", "w/ws1", "w/ws2"}));
}

}  // namespace
}  // namespace fs_tools_test
}  // namespace vexa::assistant::tools

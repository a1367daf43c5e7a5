/*
 * Checks the workspace file walks on real trees in temporary folders, then the sorting and
 * viewer-kind helpers on values made in memory. The walk tests lay out files, folders and links
 * first and pin modification times with set_mtime_ms last. That order matters, because creating an
 * entry in a folder moves the folder's own modification time to the present.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "workspace/scan.hpp"
#include "support/temp_dir.hpp"

namespace vexa::workspace {
namespace scan_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// O_CREAT without O_TRUNC makes an empty file or leaves an existing one's content alone. A failed
// ASSERT returns from this helper only, so the calling test goes on.
void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 gives 1'700'000'000 s and
  // 123'000'000 ns. The two equal elements are the access and modification times.
  struct timespec t[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WorkspaceArtifactSummary, StopsAtTheWalkLimit) {
  TempDir dir;
  for (int i = 0; i < 25'000; ++i) touch(dir / ("f" + std::to_string(i)));
  auto exact = summarize_workspace_artifacts(dir.path());
  EXPECT_EQ(exact.count, 25'000);
  // The flag means that the limit was reached, not that something was left out: exactly 25'000
  // files already set it.
  EXPECT_TRUE(exact.capped);
  for (int i = 25'000; i < 30'000; ++i) touch(dir / ("f" + std::to_string(i)));
  auto over = summarize_workspace_artifacts(dir.path());
  EXPECT_EQ(over.count, 25'000);
  EXPECT_TRUE(over.capped);
}

TEST(WorkspaceArtifactSummary, SkipsProtectedFoldersAndLinks) {
  TempDir dir;
  fs::create_directories(dir / "node_modules/pkg");
  touch(dir / "node_modules/pkg/index.js");
  fs::create_directories(dir / "deep/.git");
  touch(dir / "deep/.git/HEAD");
  // Far later than the other times, so it would show up as the latest if the walk looked at .git.
  // node_modules keeps its time of creation, which would also exceed the expected 2'000.
  set_mtime_ms(dir / "deep/.git", 9'000'000'000'000);
  set_mtime_ms(dir / "deep", 1'000);
  set_mtime_ms(dir.path(), 2'000);
  auto only_skipped = summarize_workspace_artifacts(dir.path());
  EXPECT_EQ(only_skipped.count, 0);
  EXPECT_FALSE(only_skipped.capped);
  EXPECT_EQ(only_skipped.latest_modified_at, 2'000);  // the root's own time; .git is not seen

  fs::create_directories(dir / "elsewhere-target");
  touch(dir / "elsewhere-target/x");
  fs::create_directory_symlink(dir / "elsewhere-target", dir / "deep/link");
  touch(dir / "deep/file.txt");
  set_mtime_ms(dir / "deep/file.txt", 5'000);
  set_mtime_ms(dir.path(), 2'000);
  auto s = summarize_workspace_artifacts(dir.path());
  EXPECT_EQ(s.count, 2);  // deep/file.txt and elsewhere-target/x, not through the link
  // elsewhere-target/x keeps the time it was made, so the exact maximum is unknown and only a
  // lower bound can be checked.
  EXPECT_GE(s.latest_modified_at, 5'000);
}

TEST(WorkspaceMemoryWalk, CollectsAtMostFiveHundredFilesWithoutLinks) {
  TempDir dir;
  fs::path memory = dir / ".vexa/memory";
  fs::create_directories(memory / "journal");
  for (int i = 0; i < 600; ++i) touch(memory / "journal" / ("n" + std::to_string(i) + ".md"));
  std::vector<WorkspaceFileEntry> out;
  // Reaching the limit is no error: the walk succeeds with 500 of the 600 files.
  ASSERT_TRUE(walk_workspace_dir(memory, dir.path(), out, false));
  EXPECT_EQ(out.size(), 500u);

  TempDir small;
  fs::create_directories(small / ".vexa/memory/journal");
  // The temporary stream closes at the end of the statement, so the bytes are written before
  // set_mtime_ms runs; a later flush would move the time again.
  std::ofstream(small / ".vexa/memory/notes.md") << "hello";
  std::ofstream(small / "outside.txt") << "x";
  fs::create_symlink(small / "outside.txt", small / ".vexa/memory/link.md");
  set_mtime_ms(small / ".vexa/memory/notes.md", 1'700'000'000'123);
  out.clear();
  ASSERT_TRUE(walk_workspace_dir(small / ".vexa/memory", small.path(), out, false));
  ASSERT_EQ(out.size(), 1u);
  // Paths are relative to the second argument, not to the folder walked.
  EXPECT_EQ(out[0].path, ".vexa/memory/notes.md");
  EXPECT_EQ(out[0].relative_path, out[0].path);
  EXPECT_EQ(out[0].name, "notes.md");
  EXPECT_EQ(out[0].viewer, "markdown");
  EXPECT_EQ(out[0].size, 5u);
  EXPECT_EQ(out[0].updated_at, 1'700'000'000'123);

  auto missing = walk_workspace_dir(small / "nope", small.path(), out, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("Failed to read " + (small / "nope").string() + ": "))
      << missing.error();
}

TEST(WorkspaceMemoryWalk, OrderAndViewerKinds) {
  auto entry = [](std::string path, std::optional<std::int64_t> at) {
    WorkspaceFileEntry e;
    e.path = std::move(path);
    e.updated_at = at;
    return e;
  };
  std::vector<WorkspaceFileEntry> v = {entry("b", std::nullopt), entry("ab", 5), entry("a", 5), entry("z", 9),
                                       entry("a", std::nullopt)};
  sort_workspace_artifacts(v);
  std::vector<std::string> order;
  for (const auto& e : v) order.push_back(e.path);
  // Newest first, equal times by path, entries without a time last and again by path: z (9), a and
  // ab (5), then a and b.
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "ab", "a", "b"}));

  // Extensions match in any case, and .dashboard.json wins over plain .json. A name that is
  // nothing but .md counts as text.
  struct Case {
    std::string name, kind;
  } cases[] = {{"a.canvas", "canvas"},
               {"X.Dashboard.JSON", "dashboard"},
               {"r.MD", "markdown"},
               {"i.htm", "html"},
               {"d.json", "json"},
               {"p.PNG", "external"},
               {"data.parquet", "external"},
               {"Makefile", "text"},
               {".md", "text"},
               {"a.ts", "text"}};
  for (const auto& c : cases) EXPECT_EQ(file_viewer_kind(c.name), c.kind) << c.name;
}

std::vector<std::string> sorted_names(std::vector<std::pair<const char*, bool>> listing) {
  std::vector<WorkspaceDirEntry> entries;
  for (auto [name, dir] : listing) entries.push_back({std::string("/w/") + name, name, dir ? "directory" : "file"});
  sort_dir_entries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DirectoryListing, DirectoriesFirstThenNamesIgnoringCase) {
  // Byte order would put Zdir before adir. With case ignored, "A" is a prefix of "A.MD" and so
  // comes before it.
  EXPECT_EQ(sorted_names({{"b.txt", false}, {"A", false}, {"a.md", false}, {"Zdir", true}, {"adir", true}}),
            (std::vector<std::string>{"adir", "Zdir", "A", "a.md", "b.txt"}));
  // Equal but for case: the listing's order stays.
  EXPECT_EQ(sorted_names({{"readme", false}, {"README", false}, {"Readme", false}}),
            (std::vector<std::string>{"readme", "README", "Readme"}));
  // Full case mapping: "ß" upper-cases to "SS", so "straße" sorts with "STRASSE".
  EXPECT_EQ(sorted_names({{"strasse2", false},
                          {"stra\xC3\x9F"
                           "e",
                           false},
                          {"strasse1", false}}),
            (std::vector<std::string>{"stra\xC3\x9F"
                                      "e",
                                      "strasse1", "strasse2"}));
  // The accent is not folded away: É sorts after Z, so "été" follows "zeta".
  EXPECT_EQ(sorted_names({{"\xC3\xA9t\xC3\xA9", false}, {"zeta", false}}),
            (std::vector<std::string>{"zeta", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(sorted_names({{"only", false}}), (std::vector<std::string>{"only"}));
}

}  // namespace
}  // namespace scan_test
}  // namespace vexa::workspace

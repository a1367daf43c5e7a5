#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/path_confinement.hpp"

namespace vexa::path_confinement {
namespace path_confinement_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A workspace with links of every kind beside a folder outside it:
//   ws/a.txt  ws/notes/n.txt  outside/secret.txt  wsx/ (a sibling whose name starts like ws)
struct Tree {
  TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  fs::path root = dir / "ws";
  Tree() {
    fs::create_directories(root / "notes");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "wsx");
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "notes/n.txt") << "n";
    std::ofstream(dir / "outside/secret.txt") << "s";
    fs::create_directory_symlink(root / "notes", root / "in-link");
    fs::create_directory_symlink("notes", root / "rel-in");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_symlink(dir / "outside/secret.txt", root / "secret");
    fs::create_symlink(root / "later/x.txt", root / "dangling-in");
    fs::create_symlink(dir / "outside/new.txt", root / "dangling-out");
    fs::create_symlink("loop", root / "loop");
    fs::create_directory_symlink("..", root / "up");
  }
};

std::string outcome(const Refusal& r) {
  if (r.fault == Fault::Outside) return "outside";
  std::string name = ::strerrorname_np(r.err);
  return r.fault == Fault::RootUnavailable ? "root " + name : name;
}
template <class T>
std::string outcome(const Guarded<T>& g) {
  return g ? "ok" : outcome(g.error());
}

std::string read_all(const UniqueFd& fd) { return read_fd(fd.get()).value_or("<unreadable>"); }

// A new file where the writers make one: in the folder the guard opened, at a last name it
// never resolved.
std::string create_outcome(const fs::path& root, const fs::path& p) {
  auto parent = open_parent(root, p);
  return parent ? outcome(create_new_in(parent->dir, parent->name)) : outcome(parent.error());
}

TEST(PathConfinement, EachPathIsJudgedByItsTextAndByWhereItReallyLeads) {
  Tree t;
  struct Case {
    std::string path;    // relative to the root, or absolute
    bool lexical;        // inside the root by its normalised text
    std::string real;    // its real location below the test folder, or "outside"
    std::string read;    // open_read: "ok" or the refusal
    std::string create;  // create_outcome
  } cases[] = {
      {"a.txt", true, "ws/a.txt", "ok", "EEXIST"},
      {"notes/../a.txt", true, "ws/a.txt", "ok", "EEXIST"},
      {(t.root / "a.txt").string(), true, "ws/a.txt", "ok", "EEXIST"},
      {"", true, "ws", "ok", "EEXIST"},
      {"notes/plain-new.txt", true, "ws/notes/plain-new.txt", "ENOENT", "ok"},
      {"missing/deeper/x", true, "ws/missing/deeper/x", "ENOENT", "ENOENT"},
      // Links that stay inside are followed.
      {"in-link/n.txt", true, "ws/notes/n.txt", "ok", "EEXIST"},
      {"rel-in/linked-new.txt", true, "ws/notes/linked-new.txt", "ENOENT", "ok"},
      {"up/ws/a.txt", true, "ws/a.txt", "ok", "EEXIST"},
      // A dangling link is followed too: a create through it would land at its target.
      {"dangling-in", true, "ws/later/x.txt", "ENOENT", "EEXIST"},
      // Links out are refused wherever they stand; the last name of a create is never
      // followed, so a link there is an existing entry.
      {"out/secret.txt", true, "outside", "outside", "outside"},
      {"out/new-dir/new.txt", true, "outside", "outside", "outside"},
      {"secret", true, "outside", "outside", "EEXIST"},
      {"dangling-out", true, "outside", "outside", "EEXIST"},
      {"up/outside/secret.txt", true, "outside", "outside", "outside"},
      {"loop", true, "outside", "outside", "EEXIST"},
      {"loop/x", true, "outside", "outside", "outside"},
      // Leaving by the text.
      {"../outside/secret.txt", false, "outside", "outside", "outside"},
      {"../wsx/x", false, "outside", "outside", "outside"},
      {(t.dir / "wsx").string(), false, "outside", "outside", "outside"},
      {"/etc/passwd", false, "outside", "outside", "outside"},
  };
  for (const auto& c : cases) {
    fs::path full = fs::path(c.path).is_absolute() ? fs::path(c.path) : t.root / c.path;
    EXPECT_EQ(path_lies_inside(normalize_path_lexically(full), t.root), c.lexical) << c.path;
    auto real = confine(t.root, c.path);
    EXPECT_EQ(real ? real->lexically_relative(t.dir).string() : outcome(real.error()), c.real) << c.path;
    EXPECT_EQ(outcome(open_read(t.root, c.path)), c.read) << c.path;
    EXPECT_EQ(create_outcome(t.root, c.path), c.create) << c.path;
  }
  // Nothing was made outside, and the creates through links inside landed at their targets.
  EXPECT_FALSE(fs::exists(t.dir / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(t.dir / "outside/new-dir"));
  EXPECT_TRUE(fs::is_regular_file(t.root / "notes/linked-new.txt"));
  EXPECT_EQ(read_all(*open_read(t.root, "in-link/n.txt")), "n");

  // Writing in place follows the same links as reading, and creates at a dangling one's target.
  fs::create_directories(t.root / "later");
  EXPECT_EQ(outcome(open_write(t.root, "dangling-in")), "ok");
  EXPECT_TRUE(fs::is_regular_file(t.root / "later/x.txt"));
  EXPECT_EQ(outcome(open_write(t.root, "rel-in/n.txt")), "ok");
  EXPECT_EQ(fs::file_size(t.root / "notes/n.txt"), 0u);
  EXPECT_EQ(outcome(open_write(t.root, "secret")), "outside");
  EXPECT_EQ(outcome(open_write(t.root, "dangling-out")), "outside");
  EXPECT_EQ(fs::file_size(t.dir / "outside/secret.txt"), 1u);
  EXPECT_FALSE(fs::exists(t.dir / "outside/new.txt"));
}

TEST(PathConfinement, TextContainmentComparesWholeNames) {
  const std::pair<std::string, std::string> normalised[] = {
      {"/ws/./a/../b", "/ws/b"}, {"ws/./a/../b", "ws/b"}, {"/..", "/"}, {"../x", "x"}, {"/a//b/", "/a/b"}, {".", ""},
  };
  for (const auto& [in, want] : normalised) EXPECT_EQ(normalize_path_lexically(in).string(), want) << in;
  EXPECT_TRUE(path_lies_inside("/w/root/", "/w/root"));
  EXPECT_TRUE(path_lies_inside("/w/root/a", "/w/root/"));
  EXPECT_FALSE(path_lies_inside("/w/rooted/a", "/w/root"));
  EXPECT_FALSE(path_lies_inside("/w", "/w/root"));
}

TEST(PathConfinement, FoldersAreMadeOnlyWhereTheyStayInside) {
  Tree t;
  EXPECT_EQ(outcome(open_dir(t.root, "made/deeper", true)), "ok");
  EXPECT_TRUE(fs::is_directory(t.root / "made/deeper"));
  EXPECT_EQ(outcome(open_dir(t.root, "rel-in/sub", true)), "ok");
  EXPECT_TRUE(fs::is_directory(t.root / "notes/sub"));
  EXPECT_EQ(outcome(open_dir(t.root, "out/sub", true)), "outside");
  EXPECT_EQ(outcome(open_dir(t.root, "a.txt/sub", true)), "ENOTDIR");
  EXPECT_FALSE(fs::exists(t.dir / "outside/sub"));
  EXPECT_EQ(outcome(open_dir(t.root, "never", false)), "ENOENT");
  // The parent of a new entry is not made unless asked, and never through a link out.
  EXPECT_EQ(outcome(open_parent(t.root, "gone/fresh")), "ENOENT");
  EXPECT_FALSE(fs::exists(t.root / "gone"));
  EXPECT_EQ(outcome(open_parent(t.root, "out/fresh")), "outside");

  EXPECT_EQ(outcome(confine(t.dir / "gone", "x")), "root ENOENT");
  EXPECT_EQ(outcome(open_dir(t.root / "a.txt", "x")), "root ENOTDIR");
  // A root reached through a link of its own is still the root.
  fs::create_directory_symlink(t.root, t.dir / "root-link");
  EXPECT_EQ(confine(t.dir / "root-link", "notes/n.txt").value(), t.root / "notes/n.txt");
}

TEST(PathConfinement, RenamesNeverReplaceAndMoveLinksAsThemselves) {
  Tree t;
  EXPECT_EQ(outcome(rename_no_replace(t.root, "a.txt", "notes/n.txt")), "EEXIST");
  EXPECT_EQ(read_all(*open_read(t.root, "notes/n.txt")), "n");
  EXPECT_EQ(outcome(rename_no_replace(t.root, "a.txt", "notes/a.txt")), "ok");
  EXPECT_TRUE(fs::exists(t.root / "notes/a.txt"));
  EXPECT_EQ(outcome(rename_no_replace(t.root, "secret", "notes/secret")), "ok");
  EXPECT_TRUE(fs::is_symlink(t.root / "notes/secret"));
  EXPECT_EQ(outcome(rename_no_replace(t.root, "notes/a.txt", "out/a.txt")), "outside");
  EXPECT_EQ(outcome(rename_no_replace(t.root, "out/secret.txt", "stolen.txt")), "outside");
  EXPECT_TRUE(fs::exists(t.dir / "outside/secret.txt"));

  EXPECT_EQ(outcome(remove_file(t.root, "notes/secret")), "ok");
  EXPECT_TRUE(fs::exists(t.dir / "outside/secret.txt"));  // the link went, not its target
  EXPECT_EQ(outcome(remove_file(t.root, "notes")), "EISDIR");
  EXPECT_EQ(outcome(remove_file(t.root, "out/secret.txt")), "outside");
}

TEST(PathConfinement, ListingsReportLinksWithoutFollowingThem) {
  Tree t;
  auto entries = list_dir(t.root, "");
  ASSERT_TRUE(entries) << outcome(entries.error());
  auto kind_of = [&](std::string_view name) {
    auto it = std::find_if(entries->begin(), entries->end(), [&](const DirEntry& e) { return e.name == name; });
    return it == entries->end() ? std::optional<EntryKind>() : it->kind;
  };
  EXPECT_EQ(entries->size(), 10u);
  EXPECT_EQ(kind_of("a.txt"), EntryKind::File);
  EXPECT_EQ(kind_of("notes"), EntryKind::Folder);
  EXPECT_EQ(kind_of("out"), EntryKind::Link);
  EXPECT_EQ(kind_of("loop"), EntryKind::Link);
  EXPECT_EQ(outcome(list_dir(t.root, "out")), "outside");
  EXPECT_EQ(list_dir(t.root, "rel-in").value().size(), 1u);
}

// Where an open folder is, told by the system: after a move the descriptor reports the new
// place, which is how a walk notices that a folder it holds was carried elsewhere.
TEST(PathConfinement, AnOpenFolderIsFoundWhereItWasMoved) {
  Tree t;
  auto dir = open_dir(t.root, "notes");
  ASSERT_TRUE(dir);
  EXPECT_EQ(fd_location(dir->get()), t.root / "notes");
  fs::rename(t.root / "notes", t.dir / "outside" / "notes");
  EXPECT_EQ(fd_location(dir->get()), t.dir / "outside" / "notes");
  EXPECT_EQ(fd_location(-1), std::nullopt);

  // The parent of a new entry, made on the way when asked; never through a link.
  auto parent = open_parent(t.root, "made/deeper/f.txt", true, 0700);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "f.txt");
  EXPECT_EQ(fd_location(parent->dir.get()), t.root / "made" / "deeper");
  EXPECT_EQ(open_parent(t.root, "out/x/f.txt", true).error(), Refusal{Fault::Outside});
  EXPECT_FALSE(fs::exists(t.dir / "outside" / "x"));
  EXPECT_EQ(open_parent(t.root, t.root).error(), (Refusal{Fault::Io, EEXIST}));
}

}  // namespace
}  // namespace path_confinement_test
}  // namespace vexa::path_confinement

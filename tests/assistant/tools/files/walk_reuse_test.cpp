// A walk of the shields that takes an earlier walk's listings finds what a walk made anew
// finds, whatever was planted between the two: a folder made, renamed or swapped for a link,
// a repository's settings or pointer rewritten in place, times set back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "assistant/tools/files/folder_walk.hpp"
#include "assistant/tools/files/shields.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace walk_reuse_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::testing::ScopedEnv;
using vexa::testing::TempDir;

void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
void repository_at(const fs::path& dir) {
  fs::create_directories(dir / "objects");
  fs::create_directories(dir / "refs" / "heads");
  put(dir / "HEAD", "ref: refs/heads/main\n");
  put(dir / "config", "[core]\n");
}
// Rewritten where it is: the same file, so no folder's times change.
void rewrite(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::in | std::ios::out | std::ios::trunc);
  f << text;
}

auto view(const WriteShields& w) {
  return std::tie(w.repositories, w.work_trees, w.read_only, w.held, w.unplaceable, w.past_bounds, w.past_bounds_count);
}
auto view(const HiddenHomeEntries& h) { return std::tie(h.folders, h.files, h.past_bounds, h.past_bounds_count); }

// Folders whose times are this old count as settled; the default comes back at the end.
struct ShortSettleTime {
  ShortSettleTime() { set_walk_settle_time(20ms); }
  ~ShortSettleTime() { set_walk_settle_time(kWalkSettleTime); }
  // Long enough for what was just made to count as settled.
  static void wait() { std::this_thread::sleep_for(40ms); }
};

template <class Walk>
auto fresh(Walk walk) {
  set_walk_settle_time(24h);  // nothing counts as settled: listed anew
  auto out = walk();
  set_walk_settle_time(20ms);
  return out;
}

struct Plant {
  const char* what;
  std::function<void(const fs::path& top, const fs::path& ws)> plant;
};

TEST(WalkReuse, WhatWasPlantedBetweenTwoWalksIsFoundAsAFreshWalkFindsIt) {
  ScopedEnv git_global("GIT_CONFIG_GLOBAL", "/dev/null"), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  ShortSettleTime settle;
  const Plant plants[] = {
      {"a repository made deep inside", [](auto&, auto& ws) { repository_at(ws / "proj/src/a/b/c/.git"); }},
      {"a bare repository made", [](auto&, auto& ws) { repository_at(ws / "lib/bare"); }},
      {"agent settings made in a subfolder", [](auto&, auto& ws) { fs::create_directories(ws / "lib/x/.claude"); }},
      {"a hooks folder named by settings rewritten in place",
       [](auto&, auto& ws) { rewrite(ws / "proj/.git/config", "[core]\n\thooksPath = ../docs/hooks\n"); }},
      {"a submodule named by .gitmodules rewritten in place",
       [](auto&, auto& ws) { rewrite(ws / "proj/.gitmodules", "[submodule \"m\"]\n\tpath = vendor/mod\n"); }},
      {"a .git pointer rewritten in place",
       [](auto& top, auto& ws) { rewrite(ws / "w/.git", "gitdir: " + (top / "out2").string() + "\n"); }},
      {"a folder holding agent settings renamed",
       [](auto&, auto& ws) { fs::rename(ws / "proj/src/a", ws / "proj/src/z"); }},
      {"a folder swapped for a link",
       [](auto& top, auto& ws) {
         fs::remove_all(ws / "docs/sub");
         fs::create_directory_symlink(top / "out1", ws / "docs/sub");
       }},
      {"settings made, then the folder's modification time set back",
       [](auto&, auto& ws) {
         const auto was = fs::last_write_time(ws / "lib");
         fs::create_directories(ws / "lib/.codex");
         fs::last_write_time(ws / "lib", was);
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    TempDir dir;
    const fs::path top = fs::canonical(dir.path()), ws = top / "ws";
    repository_at(ws / "proj/.git");
    put(ws / "proj/.gitmodules", "");
    put(ws / "proj/vendor/mod/readme");
    put(ws / "proj/src/a/b/.mcp.json", "{}");
    put(ws / "docs/hooks/pre-commit", "#!/bin/sh\n");
    put(ws / "docs/sub/.mcp.json", "{}");
    fs::create_directories(ws / "lib/x");
    repository_at(top / "out1");
    repository_at(top / "out2");
    put(ws / "w/.git", "gitdir: " + (top / "out1").string() + "\n");
    const fs::path roots[] = {ws};
    auto walk = [&] { return find_write_shields(roots, false, {}); };
    ShortSettleTime::wait();
    const auto before = walk();
    p.plant(top, ws);
    const auto again = walk();
    const auto anew = fresh(walk);
    EXPECT_EQ(view(again), view(anew));
    EXPECT_NE(view(before), view(anew)) << "the plant changes nothing a walk finds";
  }
}

TEST(WalkReuse, WhatWasHiddenInTheHomeSinceTheLastWalkIsFoundAsAFreshWalkFindsIt) {
  ShortSettleTime settle;
  const Plant plants[] = {
      {"a hidden file made deep inside", [](auto&, auto& home) { put(home / "code/proj/src/.token"); }},
      {"a folder of hidden entries moved in",
       [](auto& top, auto& home) { fs::rename(top / "outside", home / "code/moved"); }},
      {"a folder holding hidden entries swapped for a link",
       [](auto& top, auto& home) {
         fs::remove_all(home / "code/proj");
         fs::create_directory_symlink(top / "outside", home / "code/proj");
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    TempDir dir;
    const fs::path top = fs::canonical(dir.path()), home = top / "home";
    put(home / ".npmrc");
    put(home / "code/proj/.env");
    fs::create_directories(home / "code/proj/src");
    put(top / "outside/.secret");
    auto walk = [&] { return find_hidden_home_entries(home, {}, {}); };
    ShortSettleTime::wait();
    const auto before = walk();
    p.plant(top, home);
    const auto again = walk();
    const auto anew = fresh(walk);
    EXPECT_EQ(view(again), view(anew));
    EXPECT_NE(view(before), view(anew)) << "the plant changes nothing a walk finds";
  }
}

// Of a walk after a change, the folders that stand as before keep their listings and the
// changed ones are listed anew: each walk in a run of changes finds what a fresh one finds.
TEST(WalkReuse, AWalkThatTakesPartOfTheLastOneFindsWhatAFreshWalkFinds) {
  ScopedEnv git_global("GIT_CONFIG_GLOBAL", "/dev/null"), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  ShortSettleTime settle;
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  for (const char* d : {"a/deep/er", "b/deep/er", "c/deep/er"}) fs::create_directories(ws / d);
  const fs::path roots[] = {ws};
  auto walk = [&] { return find_write_shields(roots, false, {}); };
  ShortSettleTime::wait();
  (void)walk();
  const std::function<void()> changes[] = {
      [&] { fs::create_directories(ws / "a/deep/er/.claude"); },
      [&] { repository_at(ws / "b/deep/.git"); },
      [&] { fs::remove_all(ws / "a/deep/er/.claude"); },
      [&] { fs::rename(ws / "c/deep", ws / "b/deep/er/c"); },
  };
  for (std::size_t k = 0; k < std::size(changes); ++k) {
    SCOPED_TRACE(k);
    changes[k]();
    const auto again = walk();
    EXPECT_EQ(view(again), view(fresh(walk)));
    ShortSettleTime::wait();
  }
}

// More folders wait for their turn than the walk holds open: those it let go of are opened
// again, and everything below them is still found.
TEST(WalkReuse, EveryFolderIsWalkedWhenMoreWaitThanAreHeldOpen) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  for (int i = 0; i < 150; ++i) fs::create_directories(ws / "p" / std::to_string(i) / "s" / ".claude");
  const fs::path roots[] = {ws};
  auto found = find_write_shields(roots, false, {});
  EXPECT_EQ(found.read_only.size(), 150u);
  EXPECT_EQ(found.past_bounds_count, 0u);
}

}  // namespace
}  // namespace walk_reuse_test
}  // namespace vexa::assistant::tools

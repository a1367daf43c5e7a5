#pragma once
// The tracked files an approved command or a CLI agent's wall changed, marked for git to
// compare their content again. Git takes a file for what its index entry holds while the
// file's times and size are the ones the entry recorded, and with core.trustctime=false or
// core.checkStat=minimal it looks at no more than the whole seconds of the modification time
// and the size: a same-size change with its time set back would not show in `git status`.
// The change time, which no process sets, tells every change however it was made (a write, a
// rename over the file, a link, a file made anew): each entry whose file changed while the
// command ran has its stat data cleared, as git clears one it cannot trust, under git's own
// lock of the index.
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assistant/tools/files/fs_policy.hpp"

namespace vexa::assistant::sandbox {

struct TrackedChanges {
  std::vector<std::filesystem::path> roots;       // where the command may write
  std::vector<std::filesystem::path> work_trees;  // holding a root, or inside one
  timespec since{};                               // a little before it started
};

// What a command over `spec` may change of tracked files, from now: its writable roots and
// the work trees found in them or holding them. Nothing for a spec that writes nowhere.
TrackedChanges watch_tracked_changes(const tools::SandboxSpec& spec);

// After the command: in each work tree's index, the stat data of every entry inside the
// roots whose file changed since cleared, unless the entry was recorded after that change
// (git's own checkout records the file it wrote), under `index.lock` as git takes it (a lock
// another git holds is waited for a moment, never taken over). What could not be marked, one
// line each, for the command's result.
std::vector<std::string> mark_tracked_changes(const TrackedChanges& changes);

}  // namespace vexa::assistant::sandbox

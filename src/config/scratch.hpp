#pragma once
// The application's scratch folder as it may be used: `app_tmp_dir()` and its parent
// created 0700 when missing, each a folder of this user; the scratch folder itself is
// never a link (what it holds is removed at start-up, and a link would take that
// removal somewhere else).
//
// The folders a process keeps for its own files beside those of the user's other VEXA
// processes (a CLI turn's MCP configuration and prompts, a summarizer's, a sandbox's bus
// socket) carry an owner mark in their names: `<kind>-<mark>-<random>`. The mark names a
// lock file, `owner-<mark>.lock` in the private files folder, that the process holds
// for its life; the kernel lets go of it however the process ends. A start removes the
// folders whose owner let go, and nothing of an owner that still holds its lock,
// whatever app home or process namespace it runs in.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vexa::config {

// The scratch folder; an error naming the path when it cannot be used.
Result<std::filesystem::path> scratch_dir();

// A new folder of this process (0700) in `base`, which is made first when missing; an
// error when it cannot be made, or when this process's lock cannot be taken.
Result<std::filesystem::path> make_owned_folder(const std::filesystem::path& base, std::string_view kind);

// Where the sandboxes' own folders go: the runtime folder, else the temporary folder.
std::filesystem::path sandbox_folders_base();
inline constexpr std::string_view kSandboxFolderKind = "vexa-sandbox";
// A CLI agent's layer of its own state for one turn, in agent_layers_dir().
inline constexpr std::string_view kAgentLayerKind = "agent-layer";

struct SweptFolders {
  std::size_t removed = 0;  // folders of owners that are gone
  std::size_t kept = 0;     // folders of owners that hold their lock, or cannot be told
};

// A folder other than the private one where owned folders of one kind are made.
struct OwnedFolderPlace {
  std::filesystem::path base;
  std::string_view kind;
};

// Removes the owned folders of processes that are gone: in `private_dir` (which holds
// the locks) every folder so named, in each of `places` (other programs' folders may live
// there too) only those of its kind. A folder is removed only when its owner's lock is
// there and nobody holds it; links are never followed, and what the folder's owner made
// unreadable to itself is opened up to be removed. The locks of gone owners go once none
// of their folders is left.
SweptFolders sweep_owned_folders(const std::filesystem::path& private_dir, const std::vector<OwnedFolderPlace>& places);

// The same for the folders this process would use (the sandboxes' and the CLI agents'
// layers); logs what it removed.
void sweep_stale_owned_folders();

}  // namespace vexa::config

/*
 * Walks folder trees for the listing and glob tools by recursing over open directory descriptors.
 * Both walks read a folder into sorted items, record what fits under the limit, then open a
 * sub-folder relative to its parent's descriptor and go on inside it. Their result has three
 * states: an error, true for a full list, and false for a folder read to its end; the first two
 * stop the whole walk. Results gather in the caller's vector or in GlobWalkState, so entries found
 * before an error remain there.
 */
#include "assistant/tools/files/fs_walk.hpp"

#include <algorithm>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/shields.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_confinement::UniqueFd;

namespace {

// The bare name is what opens the item below its parent's descriptor; the path in the entry serves
// output and the shield checks.
struct DirItem {
  std::string name;
  FsEntry entry;
};

std::string list_error(const fs::path& folder, const path_confinement::Refusal& refusal) {
  return "Failed to list " + folder.string() + ": " + refusal.text();
}

// The entries of the open folder by name in byte order, shown below `folder`.
Result<std::vector<DirItem>> read_sorted_dir(const UniqueFd& dir, const fs::path& folder) {
  auto listed = path_confinement::list_open_dir(dir);
  if (!listed) return fail(ErrorKind::Other, list_error(folder, listed.error()));
  std::vector<DirItem> items;
  items.reserve(listed->size());
  for (auto& e : *listed) {
    // Built before the name is moved out on the next line; in the other order the path would come
    // from a moved-from string.
    fs::path path = folder / e.name;
    items.push_back({std::move(e.name), {std::move(path), fs_entry_kind(e.kind)}});
  }
  // The order also decides which entries survive a limit. Bytes compare as they are, so "Z" comes
  // before "a".
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

// The sub-folder `item` of the open folder, entered without following a link; `depth` is
// the number of folders entered below the walk's start to reach it.
Result<UniqueFd> enter(const UniqueFd& dir, const DirItem& item, int depth) {
  // Tested before the open, so a folder that is too deep costs no further descriptor. A depth
  // equal to kMaxTreeDepth is still entered.
  if (depth > kMaxTreeDepth)
    return fail(ErrorKind::Other, "Failed to list " + item.entry.path.string() + ": " + too_deep_text());
  auto sub = path_confinement::open_dir_in(dir, item.name);
  if (!sub) return fail(ErrorKind::Other, list_error(item.entry.path, sub.error()));
  return std::move(*sub);
}

Result<UniqueFd> open_folder(const fs::path& root, const fs::path& folder) {
  auto dir = path_confinement::open_dir(root, folder);
  if (!dir) return fail(ErrorKind::Other, list_error(folder, dir.error()));
  return std::move(*dir);
}

const char* kind_text(FsEntryKind kind) {
  switch (kind) {
    case FsEntryKind::Directory: return "directory";
    case FsEntryKind::Symlink: return "symlink";
    case FsEntryKind::File: break;
  }
  // File leaves the switch to get here, so the function returns a text for every value it can be
  // given.
  return "file";
}

// Whether the glob walk goes into this folder entry.
bool glob_enters(const fs::path& root, const fs::path& folder, const DirItem& item, const GlobWalkState& state) {
  // A link to a folder has the kind Symlink, so it may match but is not entered.
  if (item.entry.kind != FsEntryKind::Directory) return false;
  // Applies to the ".scratch" directly inside the shielded folder; one deeper down is not caught
  // here.
  if (state.shielded && item.name == ".scratch" && path_confinement::paths_coincide(folder, *state.shielded))
    return false;
  // A root above a shielded entry does not reach into it; a root at or inside it does.
  if (is_root_shielded(root, item.entry.path, state.shielded) &&
      path_confinement::paths_coincide(item.entry.path, *state.shielded))
    return false;
  // The barrier is asked twice, since the root may be reached under another name. With root /a and
  // real_root /b, the entry /a/x/y is tested as itself and then as /b/x/y. An empty real_root
  // leaves out the second test.
  if (barred(root, item.entry.path, state.barrier)) return false;
  return state.real_root.empty() ||
         !barred(state.real_root, state.real_root / item.entry.path.lexically_relative(root), state.barrier);
}

Result<bool> walk_glob_dir(const fs::path& root, const UniqueFd& dir, const fs::path& folder, GlobWalkState& state,
                           int depth) {
  auto items = read_sorted_dir(dir, folder);
  if (!items) return fail(items.error());
  for (const auto& item : *items) {
    std::string text;
    if (state.absolute) {
      text = path_to_slash_text(item.entry.path);
    } else {
      // An entry outside the root gives an empty path or one that starts with "..", and that ends
      // the walk with an error.
      fs::path relative = item.entry.path.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..")
        return fail(ErrorKind::NotFound,
                    "Failed to resolve relative path for " + item.entry.path.string() + ": prefix not found");
      text = path_to_slash_text(relative);
    }
    if (glob_matches(state.glob, text)) {
      // Matters for a limit of 0 or a state that arrives full: the first match ends the walk
      // without being stored.
      if (state.matches.size() >= state.limit) return true;
      // The set lets one state serve walks over overlapping folders and still hold a path once.
      if (state.matched.insert(normalize_path_lexically(item.entry.path).native()).second) {
        state.matches.push_back(item.entry);
        if (state.matches.size() >= state.limit) return true;
      }
    }
    // The entry was matched above, so a folder that is not entered can still be a result itself.
    if (!glob_enters(root, folder, item, state)) continue;
    auto sub = enter(dir, item, depth + 1);
    if (!sub) return fail(sub.error());
    auto inner = walk_glob_dir(root, *sub, item.entry.path, state, depth + 1);
    // Errors and a reached limit go straight up; false alone moves on to the next sibling.
    if (!inner || *inner) return inner;
  }
  return false;
}

Result<bool> list_dir_below(const UniqueFd& dir, const fs::path& folder, bool recursive, std::uint64_t limit,
                            std::vector<FsEntry>& entries, const EntersFolder& enters, int depth) {
  auto items = read_sorted_dir(dir, folder);
  if (!items) return fail(items.error());
  for (auto& item : *items) {
    // Entries already in the vector count towards the limit, so a full vector stops here before
    // anything is added.
    if (entries.size() >= limit) return true;
    bool descend = recursive && item.entry.kind == FsEntryKind::Directory && (!enters || enters(item.entry.path));
    entries.push_back(item.entry);
    // True means the list is full, not that something was left out: three entries under a limit of
    // 3 also give true.
    if (entries.size() >= limit) return true;
    if (!descend) continue;
    auto sub = enter(dir, item, depth + 1);
    if (!sub) return fail(sub.error());
    auto inner = list_dir_below(*sub, item.entry.path, true, limit, entries, enters, depth + 1);
    if (!inner || *inner) return inner;
  }
  return false;
}

}  // namespace

// Other is folded into File, so a listing shows just three kinds.
FsEntryKind fs_entry_kind(path_confinement::EntryKind kind) {
  switch (kind) {
    case path_confinement::EntryKind::Link: return FsEntryKind::Symlink;
    case path_confinement::EntryKind::Folder: return FsEntryKind::Directory;
    case path_confinement::EntryKind::File:
    case path_confinement::EntryKind::Other: break;
  }
  return FsEntryKind::File;
}

Result<bool> list_dir_into(const UniqueFd& dir, const fs::path& folder, bool recursive, std::uint64_t limit,
                           std::vector<FsEntry>& entries, const EntersFolder& enters) {
  return list_dir_below(dir, folder, recursive, limit, entries, enters, 0);
}

Result<bool> list_dir_into(const fs::path& folder, bool recursive, std::uint64_t limit, std::vector<FsEntry>& entries,
                           const std::optional<fs::path>& barred) {
  // The folder is passed as its own root, so it is opened with nothing above it to be confined to.
  auto dir = open_folder(folder, folder);
  if (!dir) return fail(dir.error());
  EntersFolder enters;
  // Holds `barred` by reference, which is sound because `enters` is used only during this call.
  if (barred) enters = [&](const fs::path& p) { return !path_confinement::paths_coincide(p, *barred); };
  return list_dir_below(*dir, folder, recursive, limit, entries, enters, 0);
}

// The starting folder is not matched itself; matching begins with its entries.
Result<bool> walk_glob_matches(const fs::path& root, const fs::path& folder, GlobWalkState& state) {
  auto dir = open_folder(root, folder);
  if (!dir) return fail(dir.error());
  return walk_glob_dir(root, *dir, folder, state, 0);
}

nlohmann::json entries_to_json(const std::vector<FsEntry>& entries) {
  // Starts as an array so that no entries give [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries)
    out.push_back(nlohmann::json{{"kind", kind_text(e.kind)}, {"path", normalize_path_text(e.path)}});
  return out;
}

}  // namespace vexa::assistant::tools

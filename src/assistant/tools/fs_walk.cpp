/*
 * Walks folders for the listing and glob tools and turns the entries found into JSON. Both walkers
 * read one folder at a time in sorted order, handle each entry before going into it, and recurse
 * depth first, collecting into storage owned by the caller. Their result has three outcomes: an
 * error, true when the limit stopped the walk, and false when the walk ran to its end. Errors and
 * true pass straight up through the recursion.
 */
#include "assistant/tools/fs_walk.hpp"

#include <algorithm>

#include "assistant/tools/fs_policy.hpp"
#include "util/fs.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct DirItem {
  std::string name;
  FsEntry entry;
};

std::string list_error(const fs::path& folder, const std::error_code& ec) {
  return "Failed to list " + folder.string() + ": " + os_error_text(ec);
}

// The folder's entries by name in byte order.
Result<std::vector<DirItem>> read_sorted_dir(const fs::path& folder) {
  std::error_code ec;
  std::vector<DirItem> items;
  fs::directory_iterator it(folder, ec);
  // The error code is tested first because a failed open or step also ends the iteration. Any
  // error discards the items gathered so far, so a partly read folder is never returned as
  // complete.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    items.push_back({it->path().filename().native(), {it->path(), entry_kind_of(status)}});
  }
  if (ec) return fail(list_error(folder, ec));
  // Directory order is unspecified; sorting makes a limit cut an unchanged folder at the same
  // place each time. Byte order puts "B" before "a".
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_lies_inside(a, b) && path_lies_inside(b, a); }

const char* kind_text(FsEntryKind kind) {
  switch (kind) {
    case FsEntryKind::Directory:
      return "directory";
    case FsEntryKind::Symlink:
      return "symlink";
    case FsEntryKind::File:
      break;
  }
  return "file";
}

// Whether the glob walk goes into this folder entry.
bool glob_enters(const fs::path& root, const fs::path& folder, const DirItem& item, const GlobWalkState& state) {
  // Links have their own kind, so a link to a folder is not entered and cannot lead the walk in a
  // circle.
  if (item.entry.kind != FsEntryKind::Directory) return false;
  if (!state.shielded) return true;
  // Only the descent is barred; the entry itself has already been tested against the pattern.
  if (item.name == ".scratch" && same_path(folder, *state.shielded)) return false;
  // A root above the shielded folder does not reach into it; a root at or inside it does.
  return !(same_path(item.entry.path, *state.shielded) &&
           is_root_shielded(root, item.entry.path, state.shielded));
}

}  // namespace

FsEntryKind entry_kind_of(const fs::file_status& link_status) {
  // Expects the status of the link itself, as symlink_status gives it. Whatever is neither link
  // nor folder, such as a socket, counts as a file.
  if (fs::is_symlink(link_status)) return FsEntryKind::Symlink;
  if (fs::is_directory(link_status)) return FsEntryKind::Directory;
  return FsEntryKind::File;
}

Result<bool> list_dir_into(const fs::path& folder, bool recursive, std::uint64_t limit, std::vector<FsEntry>& entries,
                           const std::optional<fs::path>& barred) {
  auto items = read_sorted_dir(folder);
  if (!items) return fail(items.error());
  for (auto& item : *items) {
    // Takes effect only if the list is full on entry, as with limit 0.
    if (entries.size() >= limit) return true;
    // The barred folder still appears as an entry; only its contents are left out.
    bool descend = recursive && item.entry.kind == FsEntryKind::Directory &&
                   !(barred && same_path(item.entry.path, *barred));
    entries.push_back(item.entry);
    // Reaching the limit ends the walk even at the last entry. With limit 3 and folder "a" holding
    // "x" and "y" beside "b", the result is a, a/x, a/y and true.
    if (entries.size() >= limit) return true;
    if (!descend) continue;
    auto inner = list_dir_into(item.entry.path, true, limit, entries, barred);
    if (!inner || *inner) return inner;
  }
  return false;
}

// The root stays fixed through the recursion, as relative patterns are matched from it: under
// "/w", "/w/src/a.cpp" is tested as "src/a.cpp".
Result<bool> walk_glob_matches(const fs::path& root, const fs::path& folder, GlobWalkState& state) {
  auto items = read_sorted_dir(folder);
  if (!items) return fail(items.error());
  for (const auto& item : *items) {
    std::string text;
    if (state.absolute) {
      text = path_to_slash_text(item.entry.path);
    } else {
      fs::path relative = item.entry.path.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..")
        return fail("Failed to resolve relative path for " + item.entry.path.string() + ": prefix not found");
      text = path_to_slash_text(relative);
    }
    if (glob_matches(state.glob, text)) {
      if (state.matches.size() >= state.limit) return true;
      // Overlapping roots can reach the same entry twice; the normalized path lets it in once, and
      // a repeat does not count towards the limit.
      if (state.matched.insert(normalize_path_lexically(item.entry.path).native()).second) {
        state.matches.push_back(item.entry);
        if (state.matches.size() >= state.limit) return true;
      }
    }
    if (!glob_enters(root, folder, item, state)) continue;
    auto inner = walk_glob_matches(root, item.entry.path, state);
    if (!inner || *inner) return inner;
  }
  return false;
}

json entries_to_json(const std::vector<FsEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(json{{"kind", kind_text(e.kind)}, {"path", normalize_path_text(e.path)}});
  return out;
}

}  // namespace vexa::assistant::tools

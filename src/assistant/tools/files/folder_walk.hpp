#pragma once
// The bounded breadth-first walk the shields are found by, and the record that lets a later
// walk of the same folders take what this one found. Each folder is opened from its
// parent's descriptor, never through a link, and listed once; the entries' kinds come from
// the folder itself (a stat only where the file system does not say).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/path_confinement.hpp"

namespace vexa::assistant::tools {

// How long a folder must have stood unchanged before a walk for that walk's listing of it
// to be taken again: longer than the coarsest tick of a file system's clock, so that a
// change in the tick of the last one still shows as a change.
inline constexpr std::chrono::nanoseconds kWalkSettleTime = std::chrono::seconds(2);
void set_walk_settle_time(std::chrono::nanoseconds settle);

// What a walk listed: each folder with its device, inode and times as it was listed. A walk
// of the same roots now lists the same while every one of them stands as recorded: an
// entry made, removed or renamed changes its folder's times, and a folder put in another's
// place is another inode. Times too new to tell the next change from the last one, a file
// system that may not keep them (one of a network or of a program), or a folder the walk
// could not read make the record unusable.
// An entry of a folder, of the kind the folder records.
struct FolderEntry {
  std::string name;
  path_confinement::EntryKind kind = path_confinement::EntryKind::Other;
};

class WalkRecord {
 public:
  WalkRecord();
  static constexpr std::uint32_t kNoParent = UINT32_MAX;
  using Entries = std::shared_ptr<const std::vector<FolderEntry>>;
  // Records the folder at `path` (open at `fd`, or -1), named `name` in the recorded folder
  // `parent` (the root by its whole path), and what it lists (sorted by name); answers its
  // own index.
  std::uint32_t folder(std::uint32_t parent, std::string_view name, int fd, const std::filesystem::path& path,
                       const struct stat& st, Entries entries);
  void unsure() { sure_ = false; }
  bool sure() const { return sure_; }
  // Whether a walk now would list what this one did.
  bool still_holds() const;
  // For a later walk of the same roots, what this one listed of the folder at `path`, when
  // it stands as it stood then (`st`: the same inode and times, looked at by its path, which
  // the walk took through no link) and had stood so for the settle time before this walk
  // began; none else.
  Entries reusable(const std::string& path, const struct stat& st) const;

 private:
  struct Folder {
    std::uint32_t parent;
    std::string name;
    dev_t dev;
    ino_t ino;
    std::int64_t mtime_ns, ctime_ns;
    Entries entries;
  };
  std::int64_t started_ns_;
  std::int64_t newest_ns_ = 0;
  bool sure_ = true;
  dev_t checked_dev_ = 0;
  bool checked_ = false;
  std::vector<Folder> folders_;
  std::unordered_map<std::string, std::uint32_t> by_path_;
};

// Visits the folders below `root` breadth first, to a depth of kShieldWalkDepth folders and
// until `visited` (shared by the walks of one search) reaches kShieldWalkFolders. `visit`
// gets each folder, its entries sorted by name and its descriptor, and answers the names of
// the folders to go into. A folder past the bounds, or one that cannot be opened or read as
// the folder its parent listed, goes to `past`.
using FolderVisit =
    std::function<std::vector<std::string>(const std::filesystem::path&, const std::vector<FolderEntry>&, int fd)>;
// With `earlier` (the last walk's record of the same roots), the folders that stand as it
// listed them are not listed again (WalkRecord::reusable); their visit gets no descriptor
// (-1).
void walk_folders(const std::filesystem::path& root, std::size_t& visited, WalkRecord& record, const FolderVisit& visit,
                  const std::function<void(const std::filesystem::path&)>& past, const WalkRecord* earlier = nullptr);

// The last few walks' results, each with its record, by what they were asked: a result is
// taken only while its record still holds.
template <class Value>
class WalkCache {
 public:
  struct Walk {
    std::string key;
    WalkRecord record;
    Value value;
  };
  std::shared_ptr<const Walk> find(const std::string& key) {
    auto found = latest(key);
    return found && found->record.still_holds() ? found : nullptr;
  }
  // The last walk kept for `key`, whether it holds now or not (its listings may, in part).
  std::shared_ptr<const Walk> latest(const std::string& key) {
    std::shared_ptr<const Walk> found;
    std::lock_guard lock(mutex_);
    for (const auto& w : walks_)
      if (w->key == key) found = w;
    return found;
  }
  void keep(std::string key, WalkRecord record, Value value) {
    if (!record.sure()) return;
    auto walk = std::make_shared<const Walk>(Walk{std::move(key), std::move(record), std::move(value)});
    std::lock_guard lock(mutex_);
    std::erase_if(walks_, [&](const auto& w) { return w->key == walk->key; });
    if (walks_.size() >= kKept) walks_.erase(walks_.begin());
    walks_.push_back(std::move(walk));
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Walk>> walks_;  // the oldest first
};

}  // namespace vexa::assistant::tools

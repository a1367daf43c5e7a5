#pragma once
// vexa-guard: the first program of an approved command's sandbox. It starts the command
// under a seccomp filter that hands every call that makes a name in the file system (a
// file, folder, link, node or socket, or a rename) to this process, which makes the name
// itself, on the command's behalf, unless the name is shielded: the names no agent may
// make in the writable roots (the CLI agents' settings, a `.git`, anything in a
// repository's git folder but by git itself), whatever exists there or not. A missing
// shielded entry needs no stand-in on the host.
//
// The names are read once from the command's memory and the call is done here with that
// copy, so the command cannot change them after the check. Paths are followed the way the
// kernel follows them in the command's place (its working folder, its descriptors, links
// one by one, /proc/self as the command's own).
//
// Runs inside the sandbox only; plain C++ over the C library, linked statically.
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa::guard {

// What the guard keeps, from its command line (the names come from the shield table):
//   vexa-guard [--root PATH]... [--name NAME]... [--git-dir PATH]...
//              [--work-tree PATH]... [--hold PATH]... [--shield PATH]... [--lock PATH]...
//              [--anchor PATH]... [--git-program PATH]... [--review-log FD] [--review-ask FD]
//              -- PROGRAM ARGS...
struct Held {
  dev_t dev;
  ino_t ino;
  std::string name;  // in ASCII lower case
  auto operator<=>(const Held&) const = default;
};
using Inode = std::pair<dev_t, ino_t>;
struct Rules {
  std::vector<dev_t> guarded_devices;  // of the writable roots: where the rules apply
  std::vector<std::string> roots;      // the writable roots themselves
  std::vector<std::string> names;      // never made there (compared without ASCII case)
  std::set<Inode> git_dirs;            // repository folders found in them (and made by git's own)
  std::set<Inode> work_trees;          // folders holding a `.git`
  std::set<Held> held;                 // single entries (a folder and a name in it), wherever they are
  // Every folder that holds a shielded entry (a repository folder, a work tree, a held
  // entry's folder, a read-only entry), from the entry up to the root: none is moved or
  // removed, so no copy can take a repository's place.
  std::set<Inode> anchors;
  // The read-only entries: files, and folders with all they hold, whatever process asks;
  // `shields` (`--shield`) but git's own with the exemption, `locked` (`--lock`) git's own
  // too. Nothing mounts them read-only: the guard refuses every change of them as a
  // read-only mount would (EROFS).
  std::set<Inode> shields;
  std::set<Inode> locked;
  // With `--git-program`, the command is git the user approved: git's own processes (those
  // running one of these programs, started by the command or by git's own processes) may
  // change the repositories as the user's. Everything else, whatever git starts included,
  // keeps what the rules above keep; the read-only entries are then held here, not mounted.
  bool git_exempt = false;
  std::set<Inode> git_programs;
  // Whether anything is held read-only here (no mount holds what `--shield` names): then
  // every call that changes an entry that is there comes to the guard too.
  bool holds_read_only() const { return git_exempt || !shields.empty() || !locked.empty(); }
  // What the user's review is to learn of the changes in the roots (review.cpp): with
  // `review_log` (a file, `--review-log`) every entry made, written, moved or removed is told
  // there, and a rule file's text before its first change; with `review_ask` (a socket,
  // `--review-ask`) each change is asked of VEXA first, and refused when VEXA says why review
  // would not show it. Either way every call that changes an entry comes here.
  int review_log = -1;
  int review_ask = -1;
  bool watches_review() const { return review_log >= 0 || review_ask >= 0; }
};
// git's rule files in a work tree, whose text decides what review shows.
bool is_rule_file(std::string_view name);
// The entry `path` names as held: its folder (which must exist) and its last name.
bool hold_entry(Rules& rules, const std::string& path);
// `path` (a folder, or the folder of a file) and every folder above it as anchors; the
// entry itself noted in `into` (the shields, the locked entries) when given.
void anchor_entry(Rules& rules, const std::string& path, std::set<Inode>* into = nullptr);
// The folder `path` (followed, as stat follows it) noted in `into`, and anchored with every
// folder above it; false when it is no folder.
bool anchor_folder(Rules& rules, const std::string& path, std::set<Inode>& into);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // A descriptor another owner keeps open (and closes): never closed through this one.
  static Fd borrowed(int fd) {
    Fd f(fd);
    f.owned_ = false;
    return f;
  }
  Fd(Fd&& o) noexcept : owned_(o.owned_), fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  bool owned_ = true;
  int fd_ = -1;
};

// The filter: traps the calls that make names, remove entries and open for writing, refuses
// openat2 and io_uring (whose arguments a filter cannot see), user and mount namespaces of
// the command's own, ptrace and taking another process's descriptor, hands over the calls
// on another process's memory (into_memory), and ends a process that uses another system
// call table. With the git exemption it also hands over every exec (so the lineage is told).
// With `read_only` (something is held read-only: Rules::holds_read_only, always with the
// exemption), it hands over what changes an entry that is there as well: truncate, chmod,
// chown and the extended attributes (the times and the flags chattr sets aside, which run
// nothing). Answers the listener, or -errno.
int install_filter(bool git_exempt, bool read_only);
// Whether the filter hands over the call `nr` only for the guard to see it (a umask, a change
// of root), the kernel doing it as ever.
bool only_seen(long nr);
// Whether `nr` reads or writes a process's memory by its number: done only on the caller's
// own process.
bool into_memory(long nr);

// A task calls came from, kept across its calls: its folder in /proc names it even once its
// number is another's (what is opened through it then fails), and what its status told.
struct Task {
  Fd dir;  // /proc/<tid>
  pid_t tgid = 0;
  mode_t umask = 0;  // as last read, while `umask_epoch` is the epoch of umask calls
  unsigned long long umask_epoch = 0;
  // Its working folder as last opened, taken again while the folder it names is that one
  // (an open descriptor keeps its inode from being given out again).
  std::shared_ptr<const Fd> cwd;
  struct stat cwd_st{};
  bool cwd_in_proc = false;
};

class Tasks;
struct Located;

// The task a trapped call came from.
struct Target {
  pid_t tid = 0;
  pid_t tgid = 0;
  std::shared_ptr<Task> task;
  Tasks* tasks = nullptr;  // the table it came from
  int proc() const { return task ? task->dir.get() : -1; }
  // Its memory is read by its number (process_vm_readv); that the number is still the task
  // kept in `task` is proven by a look through the task's folder in /proc, which fails once
  // the task is gone: by whatever the call looks at there (its working folder, a descriptor),
  // else by prove(). Nothing is done for a call before.
  mutable bool proven = false;
  int prove() const;
};

// The text of `name` in a task's folder in /proc, as one read gives it (NUL-ended in `buf`).
bool read_proc_text(int dir, const char* name, char* buf, std::size_t size);

// The tasks the calls come from, their folders in /proc kept across calls, and their masks
// for new entries, read again only once a umask call may have changed them. Shared by the
// threads that serve calls.
class Tasks {
 public:
  // The task that made the call `id` from thread `tid`, its memory opened: 0, -ENOENT when
  // the call is gone (nothing to answer), or -errno.
  int open(int listener, unsigned long long id, pid_t tid, Target& out);
  // The target's mask for new entries as it is now, or -errno.
  int umask_of(const Target& t, mode_t& out);
  // The target's working folder, in `out` (its folder, looked at): 0 or -errno.
  int cwd_of(const Target& t, Located& out);
  // The target is about to set its mask to `mask`: every mask read before the call is done
  // may be out of date.
  void umask_called(const Target& t, mode_t mask);
  // A task is about to change its root (or another's): until then none could have one but
  // this process's, which each call's task is checked for from then on.
  void roots_may_differ() { other_roots_ = true; }

 private:
  struct Pending {
    std::shared_ptr<Task> task;
    mode_t mask;
    unsigned long long serial;
  };
  std::mutex lock_;
  std::unordered_map<pid_t, std::shared_ptr<Task>> tasks_;
  std::vector<Pending> pending_;  // umask calls not known to be done
  unsigned long long epoch_ = 1;
  unsigned long long serial_ = 0;
  std::atomic<bool> other_roots_ = false;
};

// Where a path of the target leads: the folder that holds its last name, and that name
// (not followed). -errno on failure. `budget` counts the links followed (40 at most).
struct Located {
  Fd dir;
  std::shared_ptr<const Fd> keep;  // what `dir` is borrowed from, if it is
  std::string name;                // "." when the path names a folder itself ("/", "a/.")
  bool slash = false;              // the path ended with "/"
  bool in_proc = false;            // `dir` lies in /proc
  // The folder's own inode, looked at once when first asked; null when it cannot be.
  const struct stat* dir_stat() const;
  // Looks at the folder: its inode, and whether it lies in /proc (`in_proc`).
  void look_at_dir();
  // What looking at the folder would tell, known already.
  void dir_known(const struct stat& st, bool proc, const struct statx_timestamp* born = nullptr);
  // The folder's birth, when its file system tells it (null else): with its inode, it
  // names one folder for as long as the file system lasts.
  const struct statx_timestamp* dir_born() const;
  // What the last name is, when a caller looked (`follow_final_links` does): `there` or not.
  bool looked = false;
  bool there = false;
  struct stat entry{};

 private:
  void look(std::uint64_t* mount = nullptr) const;
  mutable bool dir_known_ = false;
  mutable bool dir_ok_ = false;
  mutable bool born_known_ = false;
  mutable struct stat dir_st_{};
  mutable struct statx_timestamp born_{};
};
// A path through another process's entries in /proc (its folder, its descriptors, its links,
// from a descriptor or working folder there too) is -EACCES: every call handed over changes
// something, and the guard, the parent of all, cannot tell what that process allows whom.
int locate(const Target& t, int dirfd, const std::string& path, Located& out);
int locate_from(const Target& t, int base, const std::string& path, Located& out, int& budget);
// The link at `at` followed while it is one (not inside /proc, whose links the kernel
// follows for the target), a slash after it kept: `at` becomes what the path finally names,
// looked at.
int follow_final_links(const Target& t, Located& at, int& budget);
bool on_proc(int fd);  // whether `fd` lies in /proc
// Whether the entry open at `fd` (which lies in /proc) is in the folder of a process other
// than the target's, as /proc names it; true when that cannot be told.
bool of_another_process(const Target& t, int fd);
// The entry open at `fd` (an O_PATH descriptor too) opened anew with `flags` (O_NOFOLLOW
// aside): the same file, whatever its names lead to meanwhile (`mode` for an unnamed file
// made in a folder, O_TMPFILE). A descriptor, or -1 (errno).
int reopen(int fd, int flags, mode_t mode = 0);

// Which processes are git's own, with `--git-program`: told by the programs each process
// and its forebears have run since the command started. Every exec is seen before it
// happens, and the program it led to at the process's next call; a process first seen
// takes its parent's state (a later state than at its fork is never a looser one). The
// command starts as the user's (its shell); a git program it runs is git's own, and so is
// a git program that git's own runs; any other program, and everything after it, is not.
// Where the lineage cannot be told (a parent gone, a process under another root), the
// process is not git's own.
class Lineage {
 public:
  Lineage(const Rules& rules, pid_t command);
  void exec_seen(const Target& t);
  bool git_own(const Target& t);

 private:
  enum class State { User, Git, Other };
  struct Record {
    unsigned long long start = 0;
    State state = State::Other;
    bool exec_pending = false;  // an exec was seen since its program was last looked at
    bool started = false;       // the command's own process runs its shell
  };
  // `dir`: the process's folder in /proc when already open, else -1.
  State observe(pid_t pid, int depth, int dir = -1);
  enum class Program { Guard, Shell, Git, Other };
  Program program_of(int proc, pid_t pid);  // `proc`: the process's folder in /proc
  const Rules& rules_;
  pid_t command_;
  Inode shell_{};  // the command's own program, once it runs
  Inode guard_{};
  std::map<pid_t, Record> records_;
  std::size_t prune_at_ = 4096;
};

// What the guard has learnt since the command started, beside its rules. Only with the git
// exemption does it learn anything: calls are then judged one at a time (`serial`).
class Judge {
 public:
  Judge(const Rules& given, pid_t command) : rules(given), lineage(rules, command) {}
  Rules rules;
  Lineage lineage;
  std::mutex serial;
  // Held by a call that makes a name git looks for in a repository (HEAD, objects, refs,
  // commondir) from its judgement until it is done: what the folder holds then is what
  // another such call is judged by, whichever thread serves it.
  std::mutex repository_names;
  // Files that a process other than git's own wrote in a repository folder: git's own
  // does not take one for a control file unchecked.
  std::set<Inode> written;
  // Whether the folder lies inside a read-only entry, or is one: remembered for each folder
  // (by its inode and its birth, so a number given out again is another folder) until a
  // folder moves. Without the exemption no folder moves into or out of one. Any thread.
  enum class Inside { none, shield, locked };
  Inside inside_shield(const Located& at);
  void folders_moved() {
    if (!rules.git_exempt) return;
    std::lock_guard hold(inside_lock_);
    inside_.clear();
  }
  // What was done to entries known by inode, whose numbers the file system gives out again
  // once an entry is gone: a read-only entry replaced is its successor, and an entry whose
  // last name went (removed, replaced, or taken by the guard's copy) is none. Every such
  // name is told here, or a file made later under the same number would be taken for it.
  void replaced(const struct stat& old, const struct stat& now);
  void removed(const struct stat& entry);

  // With `--review-log`: the entry at `at` (or open at `fd`) told as changed, by a kind of
  // change (review.cpp: upper case for a file, lower for a folder). Only what lies on the
  // roots' file systems is told.
  void note(char kind, const Located& at);
  void note_open(char kind, int fd);
  // Before a rule file at `at` (or open at `fd`) first changes: its text, told.
  void before_change(const Located& at);
  void before_change_open(int fd);
  // With `--review-ask`: 0 when VEXA lets the change be made, else -EPERM (VEXA's reason said
  // on standard error). Refused too when VEXA cannot be asked, or the entry cannot be named.
  int ask(char kind, const Located& at);
  int ask_open(char kind, int fd);
  // The command has ended: what was kept to be told is written, and what follows (of what it
  // left running) is written as it comes.
  void command_ended();

 private:
  std::string path_of(const Located& at) const;
  bool in_roots(const Located& at) const;
  bool in_roots(int fd) const;
  void note(char kind, const std::string& path);
  int ask(char kind, const std::string& path);
  void save_rule_file(const std::string& path, int dir, const std::string& name);
  std::mutex review_lock_;
  std::set<std::string> saved_;  // the rule files whose earlier text was told
  std::string review_buffer_;
  std::size_t noted_ = 0;
  bool cut_ = false;
  bool command_ended_ = false;

  struct Known {
    long long born_s;
    long long born_ns;
    Inside inside;
  };
  std::mutex inside_lock_;
  std::map<Inode, Known> inside_;
};

// One trapped call, judged for the process that made it.
class Call {
 public:
  Call(Judge& judge, Tasks& tasks, const Target& t) : judge(judge), tasks(tasks), t(t) {}
  Judge& judge;
  Tasks& tasks;
  const Target& t;
  // Whether its process is git's own (asked only when the answer depends on it); never for
  // an entry the call reaches through a link at its end, which anyone may have put there.
  bool git_own();
  bool through_link = false;
  // Whether the entry at `at` is kept from this process: neither made, replaced, moved,
  // removed nor, when it is a read-only entry or lies in one, written. `entry`: what is
  // there, when the caller looked (else looked at here).
  bool kept(const Located& at, const struct stat* entry = nullptr);
  // The same for a name about to be made: what may be there already fails the call as ever.
  bool kept_name(const Located& at);
  // What a call refused by the last of those answers: a read-only entry as a read-only
  // mount does (EROFS), the rest -EPERM.
  int refusal() const { return read_only_ ? -EROFS : -EPERM; }
  // Whether the entry at `at` is a folder holding a shielded entry, kept from this process.
  bool anchored(const Located& at);
  // With the git exemption, of the entries in a repository's git folder (which only git's
  // own changes), what code git started may still make for its own `git add`: a lock of an
  // index (`index.lock` beside the index), a folder of loose objects, a temporary object
  // file in one. A folder when `folder`.
  bool made_for_an_add(const Located& at, bool folder);
  // Whether `at` is a file this process, not git's own, made in a git folder (which it may
  // then write, move within the rules and remove).
  bool own_file(const Located& at);
  // Whether `at` names an index in a repository folder: `index`, or a file there holding an
  // index (the lock git's own writes its next index to).
  bool index_name(const Located& at);
  // Whether `at` lies in a folder of loose objects of a repository folder, with its two
  // hexadecimal digits in `prefix`.
  bool in_objects(const Located& at, std::string& prefix);
  // Whether the folder of `at` lies in a repository's git folder held by the guard.
  bool in_git_folder(const Located& at);
  // A folder git's own made that git takes for a repository's (a `.git`, or a folder
  // holding HEAD beside objects and refs or beside commondir): git's own from now on.
  void git_folder_made(int dir, const std::string& name);
  // Whether the file `fd` opened (for writing, or to change what it is) at `at` is kept:
  // judged by what `fd` is, the entry at `at` (followed no further) or, in /proc, the file
  // a descriptor's link there leads to.
  bool kept_open(const Located& at, int fd);
  // Whether the open file `fd` is kept, told by where it is now; kept when that cannot be told.
  bool kept_by_place(int fd);
  // Whether the file `fd` (the entry at `at`) is a file of a repository folder that this
  // process, not being git's own, may not write in place: one it did not make that is an
  // index or empty (an index git's own is about to write), with the git exemption.
  bool kept_in_repository(const Located& at, int fd);
  // Notes a file this process wrote or moved into the folder of `at`.
  void wrote(const Located& at, const struct stat& file);
  // Whether making the entry at `at` makes a folder of the roots a repository as git finds
  // one (HEAD beside objects and refs, or beside commondir), not being git's own, outside a
  // `.git` the command made.
  bool makes_repository(const Located& at);
  // Whether moving the folder at `from` to `to` takes it out of the `.git` it is or lies in,
  // not being git's own: what was made there would be found elsewhere.
  bool takes_out_of_git_folder(const Located& from, const Located& to);
  // Whether the entry at `at` is the index of a repository found in the roots (in its folder
  // or below: a worktree's, a submodule's). Whoever writes it, only the guard's copy that
  // links no repository it did not link takes the name; it is neither made nor written else.
  bool repository_index(const Located& at);

 private:
  // Whether a `.git` or what a read-only entry holds is kept: a locked one from everyone,
  // the rest from all but git's own (and, in a git folder, the file the process made).
  bool held_for_git(const Located& at, bool named_git, Judge::Inside read_only);
  std::optional<bool> own_;
  bool read_only_ = false;
  std::unique_lock<std::mutex> names_;  // `judge.repository_names`, once taken
};

// Whether `next` (the bytes of an index file) links no repository that `current` (the
// index it replaces, possibly empty) does not already link: true only for an index this
// reader knows whole.
bool adds_no_gitlink(std::string_view current, std::string_view next);
// The path of a repository `next` links that `current` does not, "" when `next` is no index
// this reader knows whole; nothing when it links nothing new.
std::optional<std::string> added_gitlink(std::string_view current, std::string_view next);
// The path of an entry `next` marks for git not to look at in the work tree (assume-unchanged,
// skip-worktree) that `current` does not mark, "" when `next` is no index this reader knows
// whole; nothing when it marks nothing new.
std::optional<std::string> added_unlooked(std::string_view current, std::string_view next);
// `next` with the stat data of every entry a process other than the approved git changed
// (its path, mode, object or stat data not as `current` holds them) cleared, as
// `git update-index --cacheinfo` leaves it: git then compares the file's content before it
// calls the entry unchanged, so no stat data made to match a file hides that the file is
// not what the entry holds. Its checksum made anew. Nothing when `next` is no index this
// reader knows whole, or one of SHA-256 names that needs a change.
std::optional<std::string> with_changed_stat_cleared(std::string_view current, std::string_view next);
// SHA-1 of `bytes`.
std::array<unsigned char, 20> sha1_of(std::string_view bytes);
// Whether the bytes are those of an index file.
bool is_index(std::string_view bytes);
// Renames the file `from` in `from_dir` over `to` in `to_dir` as a copy of the guard's own,
// so no descriptor another process holds reaches what takes the name; an index (which
// it must be when `must_be_index`) only when it adds no gitlink and, unless `may_hide` (git
// the user approved), marks no entry more for git not to look at; else it says why on
// standard error. 0 or -errno.
int replace_by_copy(int from_dir, const std::string& from, int to_dir, const std::string& to, bool must_be_index,
                    bool may_hide);

// Whether `name` is `length` lower-case hexadecimal digits (an object's name, in its folder).
bool is_object_name(std::string_view name, std::size_t length);
// Puts the file `from` in `from_dir` under the object name `to` in the folder of loose
// objects `to_dir` (named `prefix`) as a copy of the guard's own, when the file is the
// object that name says (zlib of its header and content, which SHA-1 names); the name it
// came by goes when `move`. An object of the name there already counts as placed. 0 or
// -errno (-EPERM, said on standard error, when it is not that object).
int place_object(int from_dir, const std::string& from, int to_dir, const std::string& to, std::string_view prefix,
                 bool move);

// Reads the target's NUL-terminated text at `address` (at most PATH_MAX bytes).
int read_string(const Target& t, unsigned long long address, std::string& out);
int read_bytes(const Target& t, unsigned long long address, void* into, std::size_t n);

// Serves the listener until the command has ended; answers the command's exit status in
// the form of waitpid, or -1 when nothing can serve the calls.
int supervise(const Rules& rules, int listener, pid_t command);

}  // namespace vexa::guard

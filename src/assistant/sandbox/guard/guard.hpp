#pragma once
// vexa-guard: the first program of an approved command's sandbox. It starts the command
// under a seccomp filter that hands every call that makes a name in the file system (a
// file, folder, link, node or socket, or a rename) to this process, which makes the name
// itself, on the command's behalf, unless the name is shielded: the names no agent may
// make in the writable roots (the CLI agents' settings, a repository's control files, a
// `.git` in place of one), whatever exists there or not. A missing shielded entry needs
// no stand-in on the host.
//
// The names are read once from the command's memory and the call is done here with that
// copy, so the command cannot change them after the check. Paths are followed the way the
// kernel follows them in the command's place (its working folder, its descriptors, links
// one by one, /proc/self as the command's own).
//
// Runs inside the sandbox only; plain C++ over the C library, linked statically.
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexa::guard {

// What the guard keeps, from its command line (the names come from the shield table):
//   vexa-guard [--root PATH]... [--name NAME]... [--git-dir PATH]... [--control NAME]...
//              [--work-tree PATH]... [--hold PATH]... -- PROGRAM ARGS...
struct Held {
  dev_t dev;
  ino_t ino;
  std::string name;  // in ASCII lower case
  auto operator<=>(const Held&) const = default;
};
struct Rules {
  std::vector<dev_t> guarded_devices;            // of the writable roots: where the rules apply
  std::vector<std::string> names;                // never made there (compared without ASCII case)
  std::set<std::pair<dev_t, ino_t>> git_dirs;    // repository folders found in them
  std::vector<std::string> control;              // never made in those
  std::set<std::pair<dev_t, ino_t>> work_trees;  // folders whose `.git` is not made anew
  std::set<Held> held;                           // single entries (a folder and a name in it), wherever they are
};
// The entry `path` names as held: its folder (which must exist) and its last name.
bool hold_entry(Rules& rules, const std::string& path);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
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
  int fd_ = -1;
};

// The filter: traps the calls that make names, refuses openat2 and io_uring (whose
// arguments a filter cannot see), ends a process that uses another system call table.
// Answers the listener, or -errno.
int install_filter();

// The task a trapped call came from, opened through /proc.
struct Target {
  pid_t tid = 0;
  pid_t tgid = 0;
  mode_t umask = 022;
  Fd proc;  // /proc/<tid>: names this task, even if its number is taken by another later
  Fd mem;   // its memory, through `proc`
};

// Where a path of the target leads: the folder that holds its last name, and that name
// (not followed). -errno on failure. `budget` counts the links followed (40 at most).
struct Located {
  Fd dir;
  std::string name;    // "." when the path names a folder itself ("/", "a/.")
  bool slash = false;  // the path ended with "/"
};
int locate(const Target& t, int dirfd, const std::string& path, Located& out);
int locate_from(const Target& t, int base, const std::string& path, Located& out, int& budget);
// The link at `at` followed while it is one (not inside /proc, whose links the kernel
// follows for the target): `at` becomes what the path finally names.
int follow_final_links(const Target& t, Located& at, int& budget);

// Whether making `name` in `dir` is refused (or taking it away, by a rename).
bool refused(const Rules& rules, int dir, const std::string& name);

// Reads the target's NUL-terminated text at `address` (at most PATH_MAX bytes).
int read_string(const Target& t, unsigned long long address, std::string& out);
int read_bytes(const Target& t, unsigned long long address, void* into, std::size_t n);

// Serves the listener until the command has ended; answers the command's exit status in
// the form of waitpid.
int supervise(const Rules& rules, int listener, pid_t command);

}  // namespace vexa::guard

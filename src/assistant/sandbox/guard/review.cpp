// What the command changes in the roots, as the user's review (git status, git diff) is to
// learn of it: told to VEXA as it happens (`--review-log`: an approved command's writes,
// listed once it ends), or asked of VEXA first (`--review-ask`: a CLI agent's, refused where
// review would not show them).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

// Past this many entries told, only the rule files' are: the list says the rest was cut.
constexpr std::size_t kNotedAtMost = 200000;
// A rule file's text is kept up to this size before its change; a larger one is told as
// too large to put back.
constexpr std::size_t kRuleTextBytes = 1 << 20;
// What is told is written to the log this many bytes at a time.
constexpr std::size_t kBufferedBytes = 64 << 10;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where the open entry `fd` is, as this process names it (the sandbox shows the roots where
// they really are); empty when it cannot be told.
std::string location_of(int fd) {
  char where[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where || where[0] != '/') return {};
  std::string out(where, static_cast<std::size_t>(n));
  if (out.ends_with(" (deleted)")) return {};
  return out;
}

std::string joined(const std::string& dir, const std::string& name) {
  if (name == "." || name.empty()) return dir;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

void put_u32(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One record: a kind, then each field with its length before it.
void append_record(std::string& r, char kind, std::string_view a, std::string_view b = {}, bool two = false) {
  r += kind;
  put_u32(r, a.size());
  r += a;
  if (two) {
    put_u32(r, b.size());
    r += b;
  }
}

bool write_all(int fd, std::string_view left) {
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_rule_file(std::string_view name) {
  return ascii_iequal(name, ".gitignore") || ascii_iequal(name, ".gitattributes");
}

std::string Judge::path_of(const Located& at) const {
  const std::string dir = location_of(at.dir.get());
  return dir.empty() ? dir : joined(dir, at.name);
}

bool Judge::in_roots(const Located& at) const {
  const struct stat* st = at.dir_stat();
  if (!st || at.in_proc) return false;
  for (dev_t d : rules.guarded_devices)
    if (d == st->st_dev) return true;
  return false;
}

bool Judge::in_roots(int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  for (dev_t d : rules.guarded_devices)
    if (d == st.st_dev) return true;
  return false;
}

void Judge::save_rule_file(const std::string& path, int dir, const std::string& name) {
  if (rules.review_log < 0 || !is_rule_file(name)) return;
  {
    std::lock_guard hold(review_lock_);
    if (!saved_.insert(path).second) return;
  }
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // not there: it is made, not changed
  std::string text;
  if (static_cast<std::size_t>(st.st_size) <= kRuleTextBytes) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kRuleTextBytes) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  const bool whole = static_cast<std::size_t>(st.st_size) == text.size();
  // Told at once, before the change: what was told before it goes first.
  std::lock_guard hold(review_lock_);
  append_record(review_buffer_, whole ? 'S' : 'T', path, text, true);
  (void)write_all(rules.review_log, review_buffer_);
  review_buffer_.clear();
}

void Judge::note(char kind, const std::string& path) {
  if (rules.review_log < 0 || path.empty()) return;
  const std::size_t slash = path.find_last_of('/');
  const bool rule = is_rule_file(std::string_view(path).substr(slash + 1));
  std::lock_guard hold(review_lock_);
  if (noted_ >= kNotedAtMost && !rule) {
    if (!cut_) append_record(review_buffer_, 'X', "");
    cut_ = true;
  } else {
    ++noted_;
    append_record(review_buffer_, kind, path);
  }
  // Kept for one write of many; once the command has ended, each is told at once.
  if (review_buffer_.size() >= kBufferedBytes || command_ended_) {
    (void)write_all(rules.review_log, review_buffer_);
    review_buffer_.clear();
  }
}

void Judge::command_ended() {
  if (rules.review_log < 0) return;
  std::lock_guard hold(review_lock_);
  command_ended_ = true;
  (void)write_all(rules.review_log, review_buffer_);
  review_buffer_.clear();
}

void Judge::note(char kind, const Located& at) {
  if (rules.review_log < 0 || !in_roots(at)) return;
  note(kind, path_of(at));
}

void Judge::note_open(char kind, int fd) {
  if (rules.review_log < 0 || !in_roots(fd)) return;
  note(kind, location_of(fd));
}

void Judge::before_change(const Located& at) {
  if (rules.review_log < 0 || !is_rule_file(at.name) || !in_roots(at)) return;
  save_rule_file(path_of(at), at.dir.get(), at.name);
}

void Judge::before_change_open(int fd) {
  if (rules.review_log < 0 || !in_roots(fd)) return;
  const std::string path = location_of(fd);
  const std::size_t slash = path.find_last_of('/');
  if (path.empty() || slash == std::string::npos || !is_rule_file(std::string_view(path).substr(slash + 1))) return;
  Fd dir(::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir) save_rule_file(path, dir.get(), path.substr(slash + 1));
}

int Judge::ask(char kind, const std::string& path) {
  if (rules.review_ask < 0) return 0;
  // What cannot be named cannot be looked at: refused.
  if (path.empty()) return -EPERM;
  std::string question(1, kind);
  question += path;
  char reply[4096];
  ssize_t n;
  {
    std::lock_guard hold(review_lock_);
    if (::send(rules.review_ask, question.data(), question.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(question.size()))
      n = -1;
    else do
        n = ::recv(rules.review_ask, reply, sizeof reply, 0);
      while (n < 0 && errno == EINTR);
  }
  if (n == 0 || (n == 1 && reply[0] == '\0')) return n == 0 ? -EPERM : 0;
  if (n < 0) return -EPERM;  // VEXA cannot answer: nothing is made
  std::fprintf(stderr, "vexa-guard: %s: %.*s\n", path.c_str(), static_cast<int>(n), reply);
  return -EPERM;
}

int Judge::ask(char kind, const Located& at) {
  if (rules.review_ask < 0 || !in_roots(at)) return 0;
  return ask(kind, path_of(at));
}

int Judge::ask_open(char kind, int fd) {
  if (rules.review_ask < 0 || !in_roots(fd)) return 0;
  return ask(kind, location_of(fd));
}

}  // namespace vexa::guard

/*
 * Cleans paths by their text and checks that a path still lands under a root once symbolic links
 * are followed. The check resolves both sides on disk and compares whole components. It expects
 * normalized input, because names not on disk are appended as written, without resolving any ".."
 * among them.
 */
#include "util/paths.hpp"

#include <sys/stat.h>

#include <vector>

#include "util/fs.hpp"

namespace vexa {
namespace fs = std::filesystem;

fs::path normalize_path_lexically(const fs::path& p) {
  bool rooted = false;
  std::vector<std::string> names;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s == "/") rooted = true;
    else if (s == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!s.empty() && s != ".") {
      names.push_back(s);
    }
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (auto& n : names) out /= n;
  return out;
}

bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin(), b = prefix.begin();
  for (; b != prefix.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator of the prefix
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

namespace {
std::string outside_text(const fs::path& p) { return "Path " + p.string() + " is outside the workspace root"; }
}  // namespace

Status confine_to_real_root(const fs::path& root, const fs::path& normalized) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail("Workspace root not accessible: " + os_error_text(ec));
  // The deepest ancestor that exists as an entry (a dangling link counts: it must not be
  // followed later by a create).
  fs::path existing = normalized;
  std::vector<fs::path> rest;
  struct stat st;
  while (::lstat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  // A dangling link ends the loop above but cannot be resolved, so it is refused here even when
  // its target would lie inside the root.
  fs::path real = fs::canonical(existing, ec);
  if (ec) return fail(outside_text(normalized));
  // Names were collected deepest first: with only /w on disk, /w/a/b leaves b, then a, and walking
  // backwards rebuilds /w/a/b.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) real /= *it;
  if (!path_starts_with(real, real_root)) return fail(outside_text(normalized));
  return {};
}

}  // namespace vexa

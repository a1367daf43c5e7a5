/*
 * Finds a newer release, downloads its package beside the program and puts it in the program's
 * place. check_release uses the updater's target list to choose a Release, whose URL and signature
 * then drive download_release and install_release. A package is a locked, hidden file owned by a
 * DownloadedPackage: leaving a download early removes it, and a process that dies releases its
 * lock, which lets remove_left_packages tell leftovers from files in use. The signature is checked
 * after the download and again before the rename.
 */
#include "updates/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "updates/records.hpp"
#include "updates/support.hpp"
#include "updates/version.hpp"
#include "util/fs.hpp"
#include "util/path_confinement.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace vexa::updates {
using path_confinement::UniqueFd;

namespace {

UpdaterError other(std::string message) { return UpdaterError{UpdaterError::Kind::Other, {}, std::move(message)}; }

std::string status_text(int status, const std::string& reason) {
  std::string phrase = http::reason_phrase(status);
  if (phrase.empty()) phrase = reason;
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::optional<std::uint64_t> content_length(const http::Stream& s) {
  auto v = s.header("content-length");
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits in 64 bits, so the
  // loop cannot overflow. A longer or non-numeric value counts as an unknown length, not as an
  // error.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Opens the request, the wait for its answer bounded by `limit`.
http::Task<Result<std::unique_ptr<http::Stream>>> open_within(http::Request request, std::chrono::milliseconds limit,
                                                              CancellationToken cancel) {
  // Only the opening is timed; reading the body happens after this returns. The outer value is
  // empty on a timeout, the inner one carries the request's own error.
  auto opened = co_await rt::with_timeout(http::open_stream(std::move(request), cancel), limit);
  if (!opened) co_return fail(ErrorKind::Other, fmt::format("no answer within {} s", limit.count() / 1000.0));
  co_return std::move(*opened);
}

}  // namespace

UpdaterResult<Updater> build_updater(const UpdaterConfig& config, const std::optional<std::string>& bundle_type,
                                     std::chrono::milliseconds request_timeout) {
  auto key = read_public_key(config.pubkey);
  if (!key) return std::unexpected(other(key.error().text));
  if (config.endpoint.empty()) return std::unexpected(other("This VEXA build names no release endpoint."));
  Updater u{config, *key, request_timeout, {}};
  std::string base = fmt::format("{}-{}", kPlatform, kArch);
  // Most specific first, because check_release takes the first match: with bundle type "appimage"
  // on x86_64 the list is "linux-x86_64-appimage", "linux-x86_64".
  if (bundle_type) u.targets.push_back(base + "-" + *bundle_type);
  u.targets.push_back(base);
  return u;
}

http::Task<Result<std::string>> fetch_release_manifest(std::string url, std::chrono::milliseconds limit,
                                                       CancellationToken cancel) {
  http::Request req;
  req.url = std::move(url);
  req.follow_redirects = true;  // release assets are served through redirects
  req.connect_timeout = limit;
  // Covers the body too, unlike download_release, which leaves a long body to its caller's limit.
  req.total_timeout = limit;
  auto opened = co_await http::open_stream(std::move(req), cancel);
  if (!opened) co_return fail("Failed to fetch the release manifest: " + opened.error());
  auto& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299)
    co_return fail(ErrorKind::Other, fmt::format("Release manifest request failed with status {}.",
                                                 status_text(stream.status(), stream.reason())));
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return fail("Failed to parse the release manifest: " + chunk.error());
    if (!*chunk) break;
    // Tested before appending, so the body never grows past 4,194,304 bytes; exactly that many are
    // accepted.
    if (body.size() + (*chunk)->size() > (4u << 20))
      co_return fail(ErrorKind::Other, "Failed to parse the release manifest: it exceeds 4 MiB");
    body += **chunk;
  }
  co_return body;
}

http::Task<UpdaterResult<std::optional<Release>>> check_release(const Updater& updater, CancellationToken cancel) {
  auto body = co_await fetch_release_manifest(updater.config.endpoint, updater.request_timeout, cancel);
  if (!body) co_return std::unexpected(other(body.error().text));
  auto manifest = read_updater_manifest(*body);
  if (!manifest) co_return std::unexpected(other(manifest.error().text));
  // An empty success means nothing newer. It is decided before the platform lookup, so a release
  // that is not newer causes no missing-target error.
  if (!is_newer_version(manifest->version, updater.config.current_version)) co_return std::nullopt;

  const nlohmann::json* entry = nullptr;
  std::string target;
  if (manifest->platforms && manifest->platforms->is_object()) {
    for (const auto& t : updater.targets) {
      if (auto it = manifest->platforms->find(t); it != manifest->platforms->end()) {
        entry = &*it;
        target = t;
        break;
      }
    }
  }
  if (!entry) {
    auto kind = updater.targets.size() == 1 ? UpdaterError::Kind::TargetNotFound : UpdaterError::Kind::TargetsNotFound;
    co_return std::unexpected(UpdaterError{kind, updater.targets, {}});
  }
  auto package = json::from_json<PlatformPackage>(*entry);
  if (!package)
    co_return std::unexpected(
        other(fmt::format("Failed to parse the release manifest: platforms.{}: {}", target, package.error())));

  Release r;
  r.current_version = updater.config.current_version;
  r.version = manifest->version;
  if (manifest->pub_date) r.date = format_release_date(*manifest->pub_date);
  r.body = manifest->notes;
  r.target = std::move(target);
  r.url = std::move(package->url);
  r.signature = std::move(package->signature);
  co_return std::optional<Release>(std::move(r));
}

// Removes the file unless installed() has cleared the path. The name goes before the descriptor is
// closed, so the lock covers the file while another process can still find it.
DownloadedPackage::~DownloadedPackage() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (held_ >= 0) ::close(held_);
}

// Disowns the file, so the destructor deletes nothing. The descriptor is open for writing and
// Linux can refuse to start a program in that state, so it must be closed before the restart.
void DownloadedPackage::installed() {
  path_.clear();
  if (held_ >= 0) ::close(std::exchange(held_, -1));
}

// Takes ownership of `fd`. The lock belongs to the open file, so it lasts until this descriptor is
// closed.
void DownloadedPackage::hold(int fd) {
  if (held_ >= 0) ::close(held_);
  held_ = fd;
}

namespace {

constexpr std::string_view kPackageMark = ".update-";

// `.<program>.update-<uuid>`, as download_release names a package beside `program`.
bool is_package_name(std::string_view name, std::string_view program) {
  // The length test leaves room for at least one character after the mark: for a program "vexa"
  // (4) the name must be longer than 1 + 4 + 8 = 13. The UUID test at the end keeps similarly
  // named files of the user out of the sweep.
  if (!name.starts_with('.') || name.size() <= 1 + program.size() + kPackageMark.size()) return false;
  name.remove_prefix(1);
  if (!name.starts_with(program)) return false;
  name.remove_prefix(program.size());
  if (!name.starts_with(kPackageMark)) return false;
  return parse_uuid(name.substr(kPackageMark.size())).has_value();
}

// A new file `name` in `dir`, open for writing and locked before anyone can find it by its
// name: made unnamed and locked, then given its name. Where the file system makes no
// unnamed file, it is locked right after it is made.
Result<UniqueFd> create_held_file(const std::filesystem::path& dir, const std::filesystem::path& file) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(ErrorKind::Other, os_error_text(errno));
    std::string self = fmt::format("/proc/self/fd/{}", fd.get());
    // Linking fails when the name is taken, so an existing file is never overwritten.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno == EEXIST) return fail(ErrorKind::Other, os_error_text(errno));
    fd = UniqueFd();  // no /proc to name it through: made by its name below
  }
  fd = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(ErrorKind::Other, os_error_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::unlink(file.c_str());
    return fail(ErrorKind::Other, os_error_text(e));
  }
  return fd;
}

}  // namespace

std::size_t remove_left_packages(const std::filesystem::path& target) {
  const std::string program = target.filename().string();
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // closedir closes the descriptor it was given, and `dir` is still needed for the calls relative
  // to the folder.
  int listing = ::dup(dir.get());
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    if (listing >= 0) ::close(listing);
    return 0;
  }
  // Names are gathered first, so these removals do not change the folder while it is being listed.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (is_package_name(e->d_name, program)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::size_t removed = 0;
  for (const auto& name : names) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from blocking
    // the open.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held{}, named{};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    // Its maker holds it while it lives; once it lets go, so does anyone else's start.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name may have been removed or reused between the open and the lock, so it must still
    // lead to the locked inode; otherwise a different file would be unlinked.
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// Checks `file`'s signature over its bytes, mapped rather than read into memory.
Status verify_file_signature(const PublicKey& key, std::string_view signature, const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return fail(ErrorKind::Other,
                fmt::format("Failed to read the update package {}: {}", file.string(), os_error_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::Other,
                fmt::format("Failed to read the update package {}: not a regular file", file.string()));
  // mmap rejects a length of zero, so an empty file is checked as empty bytes.
  if (st.st_size == 0) return verify_signature(key, signature, std::string_view());
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED)
    return fail(ErrorKind::Other,
                fmt::format("Failed to read the update package {}: {}", file.string(), os_error_text(errno)));
  auto checked = verify_signature(
      key, signature, std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return checked;
}

std::string size_text(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} KiB", bytes >> 10);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the rest is tried again. A return of zero becomes
    // EIO, which keeps the loop from running forever.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ErrorKind::Other, os_error_text(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Callers set `max_package_bytes` on the updater and bound the whole transfer themselves. An early
// return drops `package`, whose destructor removes the partial file; success hands back a verified
// package that still holds its lock.
http::Task<UpdaterResult<std::shared_ptr<DownloadedPackage>>> download_release(const Updater& updater,
                                                                               const Release& release,
                                                                               const std::filesystem::path& target,
                                                                               ChunkFn on_chunk,
                                                                               CancellationToken cancel) {
  auto failed = [](std::string cause) {
    return std::unexpected(other("Failed to download the update package: " + cause));
  };
  http::Request req;
  req.url = release.url;
  req.follow_redirects = true;
  req.connect_timeout = updater.request_timeout;
  // A slow body is bounded by the caller's limit on the whole download.
  req.idle_timeout = std::chrono::hours(24);
  auto opened = co_await open_within(std::move(req), updater.request_timeout, cancel);
  if (!opened) co_return failed(opened.error().text);
  auto& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299)
    co_return failed(fmt::format("status {}.", status_text(stream.status(), stream.reason())));
  auto total = content_length(stream);
  const std::uint64_t cap = updater.max_package_bytes;
  // An announced size allows an early refusal; the loop below enforces the cap when the header is
  // missing or wrong.
  if (total && *total > cap) co_return failed(fmt::format("it is larger than {}", size_text(cap)));

  // Beside the target, so that the rename stays on one file system and is atomic.
  auto package = std::make_shared<DownloadedPackage>(
      target.parent_path() / ("." + target.filename().string() + std::string(kPackageMark) + new_uuid()));
  auto made = create_held_file(target.parent_path(), package->path());
  if (!made) {
    package->installed();  // nothing was created
    co_return failed(fmt::format("cannot write {}: {}", package->path().string(), made.error()));
  }
  UniqueFd out = std::move(*made);
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return failed(chunk.error().text);
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (piece.empty()) continue;
    // `received` never exceeds `cap`, so the subtraction cannot wrap: with a cap of 100 and 90
    // received, a piece of 10 passes and one of 11 fails.
    if (piece.size() > cap - received) co_return failed(fmt::format("it is larger than {}", size_text(cap)));
    received += piece.size();
    if (auto w = write_all(out.get(), piece); !w)
      co_return failed(fmt::format("cannot write {}: {}", package->path().string(), w.error()));
    if (on_chunk) on_chunk(piece.size(), total);
  }
  // Pushes the data to disk and reports late write errors before the package can replace the
  // program.
  if (::fsync(out.get()) != 0)
    co_return failed(fmt::format("cannot write {}: {}", package->path().string(), os_error_text(errno)));
  package->hold(out.release());
  if (auto ok = verify_file_signature(updater.key, release.signature, package->path()); !ok)
    co_return std::unexpected(other(ok.error().text));
  co_return package;
}

UpdaterResult<void> install_release(const Updater& updater, const Release& release, DownloadedPackage& package,
                                    const std::filesystem::path& target) {
  // A package may wait in the state long after its download, so its bytes are checked again right
  // before use.
  if (auto ok = verify_file_signature(updater.key, release.signature, package.path()); !ok)
    return std::unexpected(other(ok.error().text));
  struct stat st{};
  unsigned mode = 0755;
  // Keeps the present program's permissions but gives its owner full access: 0644 becomes 0744. If
  // stat fails, 0755 is used; the package itself was created with 0600.
  if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | 0700;
  auto failed = [&](int e) {
    return std::unexpected(
        other(fmt::format("Failed to install the update at {}: {}", target.string(), os_error_text(e))));
  };
  // Set before the rename, so the target name never leads to a file that its owner cannot run.
  if (::chmod(package.path().c_str(), mode) != 0) return failed(errno);
  // Replaces the program in one step. On failure the package keeps its path, so the caller can
  // store it for another attempt.
  if (::rename(package.path().c_str(), target.c_str()) != 0) return failed(errno);
  package.installed();
  return {};
}

std::string updater_error_message(const UpdaterError& error) {
  switch (error.kind) {
    case UpdaterError::Kind::TargetNotFound:
      return fmt::format("No updater release is available for this build target ({}).",
                         error.targets.empty() ? std::string() : error.targets.front());
    case UpdaterError::Kind::TargetsNotFound:
      return fmt::format("No updater release is available for this build target (tried {}).",
                         fmt::join(error.targets, ", "));
    case UpdaterError::Kind::Other: break;
  }
  return error.message;
}

}  // namespace vexa::updates

#pragma once
// The self-updater: finds this build's package in the release manifest, downloads it,
// checks its signature against the public key the application carries and puts it in
// place of the installed program.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/config.hpp"
#include "updates/signature.hpp"
#include "util/cancel.hpp"
#include "util/http.hpp"

namespace vexa::updates {

// A release the updater found for this build.
struct Release {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // format_release_date of the manifest's pub_date
  std::optional<std::string> body;
  std::string target;  // the manifest's platform entry it came from
  std::string url;
  std::string signature;
};

struct UpdaterError {
  enum class Kind { TargetNotFound, TargetsNotFound, Other } kind = Kind::Other;
  std::vector<std::string> targets;
  std::string message;
};
template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

struct Updater {
  UpdaterConfig config;
  PublicKey key;
  std::chrono::milliseconds request_timeout;
  std::vector<std::string> targets;  // platform entries, tried in this order
  // A package larger than this is refused while it downloads (the manifest gives no size).
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

// A package downloaded into a file beside the program it is to replace. The file is
// removed when the last handle goes, unless it was installed. Its maker holds a lock on it
// for its whole life, so a start of another process never takes it for one left by a crash.
class DownloadedPackage {
 public:
  explicit DownloadedPackage(std::filesystem::path path) : path_(std::move(path)) {}
  ~DownloadedPackage();
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The file was renamed into place: nothing to remove any more.
  void installed();
  // The descriptor holding the file's lock, kept open until the package goes.
  void hold(int fd);

 private:
  std::filesystem::path path_;
  int held_ = -1;
};

// The packages that downloads which never ended (the process killed or crashed meanwhile)
// left beside `target`: the files named as download_release names them, this user's, that
// no process holds. Removes them and answers how many.
std::size_t remove_left_packages(const std::filesystem::path& target);

// For an installation of the given kind (its package is looked for under
// "linux-<arch>-<kind>", then "linux-<arch>"). Fails when the build carries no usable
// public key: nothing it downloads could be trusted.
UpdaterResult<Updater> build_updater(const UpdaterConfig& config, const std::optional<std::string>& bundle_type,
                                     std::chrono::milliseconds request_timeout);

// GET of the release manifest: its body, or "Failed to fetch the release manifest: …",
// "Release manifest request failed with status 404 Not Found.",
// "Failed to parse the release manifest: …" (the body could not be read).
http::Task<Result<std::string>> fetch_release_manifest(std::string url, std::chrono::milliseconds limit,
                                                       CancellationToken cancel);

// None when the manifest's version is not newer than the running one.
http::Task<UpdaterResult<std::optional<Release>>> check_release(const Updater& updater, CancellationToken cancel);

// Called for each non-empty piece of the body with its length and the announced total.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The whole package streamed into a new private file beside `target`, held by this process
// from before it has its name, its size bounded while it arrives and its signature checked
// at the end; on any failure the file is gone.
// The request timeout bounds the wait for the answer to begin; how long the body may take
// is the caller's limit.
http::Task<UpdaterResult<std::shared_ptr<DownloadedPackage>>> download_release(const Updater& updater,
                                                                               const Release& release,
                                                                               const std::filesystem::path& target,
                                                                               ChunkFn on_chunk,
                                                                               CancellationToken cancel);

// Checks the downloaded file's signature once more and renames it over `target`, with
// `target`'s permissions. On failure `target` is left as it was.
UpdaterResult<void> install_release(const Updater& updater, const Release& release, DownloadedPackage& package,
                                    const std::filesystem::path& target);

std::string updater_error_message(const UpdaterError& error);

}  // namespace vexa::updates

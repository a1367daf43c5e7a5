#pragma once
// What vexa-guard tells VEXA of the writes in the user's review's sight (the guard's
// review.cpp, the rule in tools/files/review.hpp):
//   - an approved command's: every entry it made, wrote, moved or removed in the roots,
//     logged as it goes and read back once it has ended, into the lines its result ends
//     with: what it wrote that review does not show (by folder with counts where it made
//     the folder, else each file by name), and the rule files it wrote that would hide what
//     was there before it, which are put back as they were;
//   - a CLI agent's: each change asked before it is made, and refused where review would not
//     show it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/tools/files/review.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::sandbox {

// The log an approved command's guard writes to: a file in a folder of the call's own, and
// the descriptor it is passed (open for appending).
struct ReviewLog {
  std::filesystem::path file;
  path_confinement::UniqueFd fd;
};
Result<ReviewLog> open_review_log(const std::filesystem::path& folder);

// Read back once the command has ended (every process of its sandbox gone): the lines its
// result ends with, none when it wrote nothing out of review. Paths inside `shown_from` are
// named from there.
std::vector<std::string> written_out_of_review(const tools::ReviewScope& scope, const std::filesystem::path& log,
                                               const std::filesystem::path& shown_from);

// The answers a CLI agent's guard is given, on a thread of their own, until the guard's end
// of the socket closes: each change in the roots let through unless review would not show it
// (tools::unreviewed_change); `refused` hears each refusal's text.
class ReviewAnswers {
 public:
  static Result<std::unique_ptr<ReviewAnswers>> start(tools::ReviewScope scope,
                                                      std::function<void(const std::string&)> refused);
  ReviewAnswers(const ReviewAnswers&) = delete;
  ReviewAnswers& operator=(const ReviewAnswers&) = delete;
  ~ReviewAnswers();
  // The guard's end, to pass to it; closed here once the guard has it.
  int guard_end() const { return guard_end_.get(); }
  void guard_has_it() { guard_end_ = {}; }

  ReviewAnswers() = default;

 private:
  void serve();
  tools::ReviewScope scope_;
  std::function<void(const std::string&)> refused_;
  path_confinement::UniqueFd ours_, guard_end_;
  std::thread thread_;
};

}  // namespace vexa::assistant::sandbox

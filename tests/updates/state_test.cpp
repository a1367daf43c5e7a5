/*
 * Drives the state shared by update checks and downloads: the last recorded check and at most one
 * pending package. Recording a check marks its update as downloaded if the pending package has the
 * same version, storing a package does the same from the other side and announces it, and taking
 * compares the two once more before handing the package over. The remaining tests cover the update
 * info built from a release and the texts of updater errors.
 */
#include <gtest/gtest.h>

#include "updates/state.hpp"

namespace vexa::updates {
namespace state_test {
namespace {

// Collects what the state emits. The function returned by fn() holds a pointer to this object, so
// the object must outlive it and stay in place.
struct Emitted {
  std::vector<std::string> payloads;
  EmitFn fn() {
    return [this](std::string_view event, std::string payload) {
      EXPECT_EQ(event, "app-updates://available");
      payloads.push_back(std::move(payload));
    };
  }
};

// Builds a finished check; without a version it is one that found no update. The downloaded flag
// starts as false, so a true seen later was set by the code under test.
AppUpdateCheck check_with(std::optional<std::string> version) {
  AppUpdateCheck c{"2026-09-01T10:00:00Z", std::nullopt, std::nullopt};
  if (version) c.update = AppUpdateInfo{"26.8.14", *version, std::nullopt, std::nullopt, true, false};
  return c;
}

PendingAppUpdate package(std::string version) { return {Release{"26.8.14", version}, version, nullptr}; }

TEST(AppUpdateState, RecordingMarksTheUpdateDownloadedOnlyForThePendingVersion) {
  AppUpdateState state;
  EXPECT_FALSE(get_app_update_status_snapshot(state));
  // Nothing is pending yet, so the version that counts as downloaded after the next step does not
  // count here.
  EXPECT_FALSE(record_update_check(state, check_with("26.9.0")).update->downloaded);
  state.pending = package("26.9.0");
  EXPECT_TRUE(record_update_check(state, check_with("26.9.0")).update->downloaded);
  EXPECT_FALSE(record_update_check(state, check_with("26.10.0")).update->downloaded);
  EXPECT_FALSE(record_update_check(state, check_with(std::nullopt)).update);
  EXPECT_EQ(get_update_state_version(state), "26.9.0") << "recording never drops the package";
}

TEST(AppUpdateState, TakingHandsOverOnlyThePackageOfTheRecordedUpdate) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded;  // none: no check yet
    bool has_update;
    std::optional<std::string> pending;
    bool taken;
    bool left_pending;
  };
  // A pending package leaves the state only when a recorded update gives a version to compare
  // with: an equal one hands it over, a different one drops it. Without a check, or with a check
  // that found nothing, it stays.
  const Case cases[] = {
      {"same version", "26.9.0", true, "26.9.0", true, false},
      {"other version is dropped", "26.10.0", true, "26.9.0", false, false},
      {"no check yet keeps it", std::nullopt, false, "26.9.0", false, true},
      {"check without update keeps it", "x", false, "26.9.0", false, true},
      {"nothing pending", "26.9.0", true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    AppUpdateState state;
    // With has_update false the recorded text only says that a check ran: "x" ends up as a check
    // without an update.
    if (c.recorded) state.last_check = check_with(c.has_update ? c.recorded : std::nullopt);
    if (c.pending) state.pending = package(*c.pending);
    auto taken = take_pending_update(state);
    EXPECT_EQ(taken.has_value(), c.taken) << c.what;
    // The expectation above does not end the test, so an empty result must be kept away from the
    // dereference.
    if (taken) {
      EXPECT_EQ(taken->version, *c.pending);
    }
    EXPECT_EQ(state.pending.has_value(), c.left_pending) << c.what;
  }
}

TEST(AppUpdateState, StoringAnnouncesOnlyTheRecordedUpdate) {
  AppUpdateState state;
  Emitted emitted;
  state.last_check = check_with("26.9.0");
  store_downloaded_update(emitted.fn(), state, package("26.10.0"));
  EXPECT_TRUE(emitted.payloads.empty());
  EXPECT_FALSE(state.last_check->update->downloaded);
  EXPECT_EQ(get_update_state_version(state), "26.10.0") << "kept anyway";

  // Replaces the 26.10.0 package. The recorded check began with downloaded false, so the true in
  // the payload shows that the flag is set before the event is built.
  store_downloaded_update(emitted.fn(), state, package("26.9.0"));
  ASSERT_EQ(emitted.payloads.size(), 1u);
  EXPECT_EQ(emitted.payloads[0], R"({"update":{"currentVersion":"26.8.14","version":"26.9.0","date":null,)"
                                 R"("body":null,"installable":true,"downloaded":true}})");
  EXPECT_TRUE(get_app_update_status_snapshot(state)->update->downloaded);
}

TEST(AppUpdateState, UpdateInfoOfAFoundRelease) {
  Release r{"26.8.14", "26.9.0", "2026-09-01 10:00:00.0 +00:00:00", "Notes", "linux-x86_64", "u", "s"};
  // The second argument is the version of the pending package, if there is one; downloaded is true
  // only if it equals the release's version, as the last two expectations show.
  auto info = build_update_info(r, std::nullopt);
  EXPECT_EQ(json::to_compact(info), R"({"currentVersion":"26.8.14","version":"26.9.0",)"
                                    R"("date":"2026-09-01 10:00:00.0 +00:00:00","body":"Notes","installable":true,)"
                                    R"("downloaded":false})");
  EXPECT_TRUE(build_update_info(r, "26.9.0").downloaded);
  EXPECT_FALSE(build_update_info(r, "26.8.99").downloaded);
}

// A single missing target is named alone, several are joined after "tried", and for other errors
// the message passes through unchanged.
TEST(AppUpdateState, UpdaterErrorTexts) {
  EXPECT_EQ(updater_error_message({UpdaterError::Kind::TargetNotFound, {"linux-x86_64"}, {}}),
            "No updater release is available for this build target (linux-x86_64).");
  EXPECT_EQ(updater_error_message({UpdaterError::Kind::TargetsNotFound, {"x", "y"}, {}}),
            "No updater release is available for this build target (tried x, y).");
  EXPECT_EQ(updater_error_message({UpdaterError::Kind::Other, {}, "offline"}), "offline");
}

}  // namespace
}  // namespace state_test
}  // namespace vexa::updates

#pragma once
// One running instance per app home: an flock on <app home>/vexa.lock, held for the
// life of the process (the kernel drops it when the process ends, however it ends).
#include <filesystem>
#include <functional>
#include <utility>

#include "util/result.hpp"

namespace vexa::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Creates the app home (0700) when missing. Fails with "Another VEXA instance is
// already running for <app home>." while another open of the lock file holds it.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& app_home);

// The scratch folder is shared by every instance of the user, whatever their app homes:
// each holds a shared flock on `lock_file` for its life, and `clear` runs first only when
// no other instance holds it, so a second instance never wipes the first one's files.
Result<InstanceLock> acquire_scratch_lock(const std::filesystem::path& lock_file, const std::function<void()>& clear);

}  // namespace vexa::platform

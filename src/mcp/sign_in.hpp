#pragma once
// Whether a server's OAuth sign-in has to be done again, as its connections find out.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexa::mcp {

// Why a new sign-in is needed: none is stored or the stored one no longer works (`scopes`:
// what the server's 401 challenge named), or the server asks for scopes its token lacks
// (`more_access`, step-up: `scopes` names them).
struct SignInNeed {
  std::string reason;
  std::vector<std::string> scopes;
  bool more_access = false;
};

// Where the connections of one server say so; read by the server's view and the login.
class SignInSlot {
 public:
  void set(SignInNeed need) {
    std::lock_guard lock(mutex_);
    need_ = std::move(need);
  }
  std::optional<SignInNeed> get() const {
    std::lock_guard lock(mutex_);
    return need_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    need_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SignInNeed> need_;
};

}  // namespace vexa::mcp

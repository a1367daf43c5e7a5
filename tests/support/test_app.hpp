#pragma once
// An AppState over a temporary app home (HOME, VEXA_HOME and XDG_DATA_HOME in a folder of
// its own), an in-memory credential store and a recording event sink, with its own runtime;
// for tests that call commands directly. Its terminals end, as the app's do, before the folder goes.
#include <memory>

#include "app/app_state.hpp"
#include "startup/dispatcher.hpp"
#include "platform/credential_store.hpp"
#include "platform/terminal_session.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace vexa::testing {

class TestApp {
 public:
  TestApp() : env_("VEXA_HOME", (dir_ / "home").string()), xdg_("XDG_DATA_HOME", (dir_ / "xdg").string()) {
    std::filesystem::create_directories(dir_ / "user");
    runtime_ = std::make_unique<rt::Runtime>(2, 4);
    sink_ = std::make_shared<RecordingSink>();
    auto mgr = config::ConfigManager::load();
    if (!mgr) throw std::runtime_error(mgr.error().text());
    AppStateParts parts;
    parts.runtime = runtime_.get();
    parts.events = sink_;
    parts.credentials = platform::memory_store();
    parts.config = std::move(*mgr);
    // No release endpoint or key: tests of the updates give their own.
    parts.updater.current_version = "26.8.14";
    state_ = make_app_state(std::move(parts));
  }
  ~TestApp() {
    state_->shutdown.cancel();
    platform::close_all_terminals(*state_->terminals);
    runtime_->shutdown();
  }

  AppState& state() { return *state_; }
  std::shared_ptr<AppState> shared() { return state_; }
  RecordingSink& events() { return *sink_; }
  rt::Runtime& runtime() { return *runtime_; }
  const TempDir& dir() const { return dir_; }

  // Runs one command as the bridge would and answers its outcome.
  CommandOutcome call(std::string name, std::string body = "{}") {
    return run_sync(*runtime_, dispatch(*state_, std::move(name), std::move(body)));
  }

 private:
  TempDir dir_;
  ScopedEnv user_home_{"HOME", (dir_ / "user").string()};
  ScopedEnv env_;
  ScopedEnv xdg_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vexa::testing

#pragma once
// A TestApp whose one workspace directory is a temp folder, with helpers to create
// workspaces through the command and to add provider connections.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "workspace/paths.hpp"
#include "config/workspace_file.hpp"
#include "db/workspace_db.hpp"
#include "support/test_app.hpp"

namespace vexa::testing {

class WorkspaceApp : public TestApp {
 public:
  WorkspaceApp() { set_workspace_dirs({workspaces_dir().string()}); }

  std::filesystem::path workspaces_dir() const { return dir() / "workspaces"; }

  void set_workspace_dirs(std::vector<std::string> dirs) {
    auto st = state().config->update([&](config::AppConfig& c) -> Status {
      c.workspace_dirs = dirs;
      return {};
    });
    if (!st) throw std::runtime_error(st.error().text);
  }

  void add_connection(std::string id, bool enabled, std::string name = {}) {
    auto st = state().config->update([&](config::AppConfig& c) -> Status {
      config::ProviderConnection p;
      p.id = id;
      p.name = name.empty() ? "Connection " + id : name;
      p.protocol_id = "openai-compatible";
      p.model_id = "m";
      p.enabled = enabled;
      c.provider_connections.push_back(std::move(p));
      return {};
    });
    if (!st) throw std::runtime_error(st.error().text);
  }

  // Creates a workspace through the command and answers its id.
  std::string create(const std::string& body = "{}") {
    auto out = call("workspace_create", body);
    if (!out.ok) throw std::runtime_error(out.json);
    return nlohmann::json::parse(out.json).get<std::string>();
  }

  std::filesystem::path root_of(const std::string& id) const { return workspaces_dir() / id; }

  config::WorkspaceConfig config_of(const std::string& id) const {
    auto cfg = config::load_workspace_config(root_of(id));
    if (!cfg) throw std::runtime_error(cfg.error().text());
    return *cfg;
  }

  // The cached pool of a workspace made by create().
  db::WorkspaceDb db_of(const std::string& id) {
    std::shared_lock lock(state().workspace_registry->lock);
    return *state().workspace_registry->registry.pools.at(id);
  }
  // Runs `f(Connection&)` -> Result<T> on the workspace's database from the test thread.
  template <class F>
  auto with_db(const std::string& id, F&& f) {
    auto r = db_of(id).run_blocking(std::forward<F>(f));
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }
  void exec(const std::string& id, const std::string& sql) {
    with_db(id, [&](db::Connection& c) -> Result<bool> {
      if (auto st = c.exec(sql); !st) return fail(st.error());
      return true;
    });
  }
  // Edits a workspace's configuration the way the settings commands do.
  void edit(const std::string& id, const std::function<void(config::WorkspaceConfig&)>& change) {
    auto r = workspace::update_workspace_config_by_id(*state().workspace_registry, id, [&](config::WorkspaceConfig& c) {
      change(c);
      return Status{};
    });
    if (!r) throw std::runtime_error(r.error().text);
  }

  nlohmann::json call_json(const std::string& name, const std::string& body = "{}") {
    auto out = call(name, body);
    EXPECT_TRUE(out.ok) << name << ": " << out.json;
    return nlohmann::json::parse(out.json);
  }
  std::string call_error(const std::string& name, const std::string& body = "{}") {
    auto out = call(name, body);
    EXPECT_FALSE(out.ok) << name << " answered " << out.json;
    auto j = nlohmann::json::parse(out.json);
    return j.is_string() ? j.get<std::string>() : out.json;
  }
};

}  // namespace vexa::testing

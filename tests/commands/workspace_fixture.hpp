#pragma once
// A TestApp whose one workspace directory is a temp folder, with helpers to create
// workspaces through the command and to add provider connections.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/workspace_file.hpp"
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
    if (!st) throw std::runtime_error(st.error());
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
    if (!st) throw std::runtime_error(st.error());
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

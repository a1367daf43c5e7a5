#include "startup/dispatcher.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "commands/plugins.hpp"
#include "util/runtime.hpp"

namespace vexa {

const CommandSpec* find_command(std::string_view name) {
  auto table = name.starts_with("plugin:") ? commands::plugin_command_table() : command_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

rt::Task<CommandOutcome> dispatch(AppState& state, std::string name, std::string body) {
  // Framework commands answer only as far as the main window's grant goes; the
  // application's own commands are not governed by it.
  if (name.starts_with("plugin:") && !commands::plugin_command_granted(name))
    co_return error_text("Command " + name + " not allowed by ACL");
  const CommandSpec* spec = find_command(name);
  if (!spec) co_return error_text("Command " + name + " not found");

  json::Node args;
  bool bytes = false;
  std::string_view text = body;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    args.kind = json::Kind::Object;  // no body: no arguments
  } else if (auto doc = json::parse(text, json::Mode::Value)) {
    args = std::move(doc->root);
  } else {
    bytes = true;
  }
  CommandCall call{spec->name, args, bytes, state};
  try {
    if (spec->sync) {
      // Synchronous bodies do short blocking work (configuration saves, host probes):
      // they run on the blocking pool so the I/O threads stay free.
      co_return co_await rt::blocking([&]() -> CommandOutcome {
        try {
          return spec->sync_handler(call);
        } catch (const CommandError& e) {
          return error_text(e.text);
        }
      });
    }
    co_return co_await spec->async_handler(call);
  } catch (const CommandError& e) {
    co_return error_text(e.text);
  } catch (const std::exception& e) {
    co_return error_text(std::string("Internal error: ") + e.what());
  }
}

}  // namespace vexa

#include "commands/plugins.hpp"

#include "lib/command_args.hpp"
#include "platform/opener.hpp"
#include "platform/window.hpp"

namespace vexa::commands {
namespace {

struct DialogOpenOptions {
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> title;
};
struct DialogSaveOptions {
  std::optional<std::string> default_path;
};

}  // namespace
}  // namespace vexa::commands

namespace vexa::json {
template <>
inline constexpr auto describe<commands::DialogOpenOptions> = record<commands::DialogOpenOptions>(
    "DialogOpenOptions", opt("multiple", &commands::DialogOpenOptions::multiple),
    opt("directory", &commands::DialogOpenOptions::directory), opt("title", &commands::DialogOpenOptions::title));
template <>
inline constexpr auto describe<commands::DialogSaveOptions> = record<commands::DialogSaveOptions>(
    "DialogSaveOptions", opt("defaultPath", &commands::DialogSaveOptions::default_path));
}  // namespace vexa::json

namespace vexa::commands {
namespace {

Status open_url_body(AppState&, std::string url, std::optional<std::string>) { return platform::open_url(url); }

CommandOutcome dialog_open_body(AppState&, DialogOpenOptions o) {
  platform::OpenDialogOptions d;
  d.multiple = o.multiple.value_or(false);
  d.directory = o.directory.value_or(false);
  d.title = o.title.value_or("");
  auto r = platform::show_open_dialog(d);
  if (!r) return error_text(r.error());
  if (!*r) return ok_null();
  if (!d.multiple) return ok_json(json::to_compact((*r)->empty() ? std::string() : (*r)->front()));
  return ok_json(json::to_compact(**r));
}

CommandOutcome dialog_save_body(AppState&, DialogSaveOptions o) {
  auto r = platform::show_save_dialog(o.default_path);
  if (!r) return error_text(r.error());
  if (!*r) return ok_null();
  return ok_json(json::to_compact(**r));
}

CommandOutcome clipboard_unavailable(CommandCall&) {
  return error_text("Reading images from the clipboard is not available; paste the image into the page instead.");
}

CommandOutcome open_url(CommandCall& c) {
  return sync_command<&open_url_body, Req<std::string, "url">, Opt<std::string, "with">>(c);
}
CommandOutcome dialog_open(CommandCall& c) { return sync_command<&dialog_open_body, Req<DialogOpenOptions, "options">>(c); }
CommandOutcome dialog_save(CommandCall& c) { return sync_command<&dialog_save_body, Req<DialogSaveOptions, "options">>(c); }

const CommandSpec k_plugins[] = {
    {"plugin:clipboard-manager|read_image", true, &clipboard_unavailable, nullptr},
    {"plugin:dialog|open", true, &dialog_open, nullptr},
    {"plugin:dialog|save", true, &dialog_save, nullptr},
    {"plugin:image|rgba", true, &clipboard_unavailable, nullptr},
    {"plugin:image|size", true, &clipboard_unavailable, nullptr},
    {"plugin:opener|open_url", true, &open_url, nullptr},
    {"plugin:resources|close", true, &clipboard_unavailable, nullptr},
};

}  // namespace

std::span<const CommandSpec> plugin_command_table() { return k_plugins; }

}  // namespace vexa::commands

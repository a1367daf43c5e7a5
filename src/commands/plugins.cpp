/*
 * Answers the framework commands, named "plugin:...", that the main window calls. Two tables drive
 * it: a sorted list of the names that may be called, and a shorter one that pairs some of those
 * names with functions. Most functions that take arguments are thin wrappers that name the JSON
 * keys and pass the values to a body, which turns the platform layer's result into an answer.
 * Clipboard images are the state kept between calls: reading one gives out an id, the pixel and
 * size queries look it up, and closing drops it.
 */
#include "commands/plugins.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "app/command_args.hpp"
#include "platform/host_apps.hpp"
#include "platform/opener.hpp"
#include "platform/window.hpp"

namespace vexa::commands {
namespace {

// What the main window may call of the framework commands, sorted. Everything else under
// "plugin:" is refused before it runs; granted names without a body here answer "not found".
constexpr std::array<std::string_view, 101> k_granted{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:clipboard-manager|read_image",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};
// The grant is looked up by binary search.
static_assert(std::ranges::adjacent_find(k_granted, std::greater_equal<>{}) == k_granted.end(),
              "k_granted must be sorted, each name once");

// A field the page leaves out stays empty here; dialog_open_body chooses the defaults.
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
// A specialisation has to stand in a namespace that encloses its template and come before its
// first use, so vexa::commands is closed here and opened again below, ahead of the wrappers that
// read these options.
template <>
inline constexpr auto describe<commands::DialogOpenOptions> = record<commands::DialogOpenOptions>(
    "DialogOpenOptions", opt("multiple", &commands::DialogOpenOptions::multiple),
    opt("directory", &commands::DialogOpenOptions::directory), opt("title", &commands::DialogOpenOptions::title));
// The page's key is defaultPath while the field is default_path; renaming the field leaves the key
// as it is.
template <>
inline constexpr auto describe<commands::DialogSaveOptions> = record<commands::DialogSaveOptions>(
    "DialogSaveOptions", opt("defaultPath", &commands::DialogSaveOptions::default_path));
}  // namespace vexa::json

namespace vexa::commands {
namespace {

Status open_url_body(AppState&, std::string url, std::optional<std::string>) { return platform::open_url(url); }

// Shows each item in the file manager: its folder is opened.
Status reveal_body(AppState&, std::vector<std::string> paths) {
  // Every path is checked before any folder is opened, so one bad path in the list means that
  // nothing is shown.
  if (paths.empty()) return fail(ErrorKind::Other, "No path to reveal.");
  // A set, so that several items of one folder open it once: /a/x.txt and /a/y.txt give just /a.
  std::set<std::filesystem::path> folders;
  for (const auto& p : paths) {
    std::filesystem::path path(p);
    if (!path.is_absolute()) return fail(ErrorKind::Other, fmt::format("Path must be absolute: {}", p));
    std::error_code ec;
    // With the error code passed in, a query that fails returns false instead of throwing, so an
    // unreadable location is also reported as not existing.
    if (!std::filesystem::exists(path, ec)) return fail(ErrorKind::NotFound, fmt::format("Path does not exist: {}", p));
    // Normalised before the parent is taken: /a/b/../c.txt becomes /a/c.txt and yields /a. Without
    // this the folder would be /a/b/.., a second entry for the same place.
    folders.insert(path.lexically_normal().parent_path());
  }
  // The first folder that fails to open ends the loop; those opened before it stay open.
  for (const auto& folder : folders)
    if (auto st = platform::open_in_file_manager(folder); !st) return st;
  return {};
}

// The page gets an error text, null when the dialog returns no selection, or the selection itself.
CommandOutcome dialog_open_body(AppState&, DialogOpenOptions o) {
  platform::OpenDialogOptions d;
  d.multiple = o.multiple.value_or(false);
  d.directory = o.directory.value_or(false);
  d.title = o.title.value_or("");
  auto r = platform::show_open_dialog(d);
  if (!r) return error_text(r.error().text);
  if (!*r) return ok_null();
  // The shape follows the option asked for and not the number of files picked: with multiple set,
  // one file still comes back as an array of one. In single mode an empty list becomes an empty
  // string.
  if (!d.multiple) return ok_json(json::to_compact((*r)->empty() ? std::string() : (*r)->front()));
  return ok_json(json::to_compact(**r));
}

CommandOutcome dialog_save_body(AppState&, DialogSaveOptions o) {
  auto r = platform::show_save_dialog(o.default_path);
  // Two separate tests: the outer one is a dialog that failed, the inner one a dialog that ended
  // without a path, which is null and no error.
  if (!r) return error_text(r.error().text);
  if (!*r) return ok_null();
  return ok_json(json::to_compact(**r));
}

// ---- image resources: what the clipboard read hands out until the page closes it

struct ImageResources {
  // Guards both next and open; code that touches either has to hold it.
  std::mutex lock;
  // Ids only grow and are not given out again, so the id of a closed image cannot reach a newer
  // one, and the order of the map is the order of age.
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<const platform::ClipboardImage>> open;
};
// A page that never closes its images keeps only the latest few.
constexpr std::size_t k_max_open_images = 8;

ImageResources& images() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  static ImageResources table;
  return table;
}

// Returns a shared pointer copied under the lock. The caller can then read the pixels without the
// lock, and they stay alive even if the image is closed or pushed out meanwhile.
Result<std::shared_ptr<const platform::ClipboardImage>> image_of(std::uint64_t rid) {
  auto& t = images();
  std::lock_guard hold(t.lock);
  auto it = t.open.find(rid);
  if (it == t.open.end()) return fail(ErrorKind::NotFound, fmt::format("Image resource {} not found", rid));
  return it->second;
}

Result<std::uint64_t> read_image_body(AppState&) {
  // The clipboard is read before the lock is taken, so a slow read does not hold up queries on
  // other images, and a failed read uses up no id.
  auto image = platform::read_clipboard_image();
  if (!image) return fail(std::move(image.error()));
  auto& t = images();
  std::lock_guard hold(t.lock);
  const std::uint64_t rid = t.next++;
  // The loop below removes from the front, which is the lowest and so the oldest id: with images 1
  // to 8 open, the ninth read adds 9 and drops 1.
  t.open.emplace(rid, std::make_shared<const platform::ClipboardImage>(std::move(*image)));
  while (t.open.size() > k_max_open_images) t.open.erase(t.open.begin());
  return rid;
}

// Gives the pixel bytes as a JSON array of decimal numbers, so the bytes 0, 7 and 255 become
// [0,7,255] and an image without bytes becomes [].
Result<RawJson> rgba_body(AppState&, std::uint64_t rid) {
  auto image = image_of(rid);
  if (!image) return fail(std::move(image.error()));
  const std::string& bytes = (*image)->rgba;
  std::string out;
  // A byte needs at most three digits and a comma, and the brackets add two, so the string does
  // not have to grow in the loop.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    // char may be signed; without the cast a byte such as 200 could turn negative and then into a
    // huge unsigned value.
    const unsigned v = static_cast<unsigned char>(bytes[i]);
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    // The test looks at the whole value and not at the digit, so inner zeros are kept: 205 writes
    // 2, then 20 % 10 = 0, then 5. A 7 skips both tests and writes one digit.
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  out.push_back(']');
  return RawJson{std::move(out)};
}

Result<RawJson> size_body(AppState&, std::uint64_t rid) {
  auto image = image_of(rid);
  if (!image) return fail(std::move(image.error()));
  // Doubled braces are literal braces to the formatter, so a 64 by 32 image gives
  // {"width":64,"height":32}.
  return RawJson{fmt::format(R"({{"width":{},"height":{}}})", (*image)->width, (*image)->height)};
}

Status resources_close_body(AppState&, std::uint64_t rid) {
  auto& t = images();
  std::lock_guard hold(t.lock);
  // erase returns the number removed, so closing an id twice, or one already pushed out by newer
  // images, is reported as not found.
  if (!t.open.erase(rid)) return fail(ErrorKind::NotFound, fmt::format("Image resource {} not found", rid));
  return {};
}

// ---- the window's and the application's own queries

template <class F>
CommandOutcome window_answer(F&& pick) {
  // The facts are fetched anew for each query, and pick runs only when that worked. What pick
  // returns goes out as the JSON answer, so it has to be valid JSON text already.
  auto facts = platform::window_facts();
  if (!facts) return error_text(facts.error().text);
  return ok_json(pick(*facts));
}

// The field is a template argument, so each flag gets a plain function of its own whose address
// fits the command table, and the lambda needs no capture.
template <bool platform::WindowFacts::* Flag>
CommandOutcome window_flag(CommandCall&) {
  return window_answer([](const platform::WindowFacts& f) { return std::string(f.*Flag ? "true" : "false"); });
}

CommandOutcome window_title(CommandCall&) {
  // Goes through the JSON writer because a title is free text and has to be quoted, unlike the
  // bare true and false of the flags.
  return window_answer([](const platform::WindowFacts& f) { return json::to_compact(f.title); });
}
CommandOutcome window_inner_size(CommandCall&) {
  return window_answer([](const platform::WindowFacts& f) {
    return fmt::format(R"({{"width":{},"height":{}}})", f.inner_width, f.inner_height);
  });
}
CommandOutcome window_outer_size(CommandCall&) {
  return window_answer([](const platform::WindowFacts& f) {
    return fmt::format(R"({{"width":{},"height":{}}})", f.outer_width, f.outer_height);
  });
}
CommandOutcome window_scale_factor(CommandCall&) {
  return window_answer([](const platform::WindowFacts& f) { return json::to_compact(f.scale_factor); });
}
// The window is never kept above others, and the toolkit has no frame controls to withhold.
CommandOutcome window_false(CommandCall&) {
  // The facts are not used, yet they are still asked for, so a window that cannot be queried gives
  // an error here as it does for the other queries.
  return window_answer([](const platform::WindowFacts&) { return std::string("false"); });
}
CommandOutcome window_true(CommandCall&) {
  return window_answer([](const platform::WindowFacts&) { return std::string("true"); });
}

CommandOutcome app_name(CommandCall&) { return ok_json(json::to_compact(built_in_app_context().name)); }
CommandOutcome app_version(CommandCall&) { return ok_json(json::to_compact(built_in_app_context().version)); }
CommandOutcome app_identifier(CommandCall&) { return ok_json(json::to_compact(built_in_app_context().identifier)); }
CommandOutcome app_bundle_type(CommandCall&) {
  // The bundle type is optional, and a build without one answers null instead of an empty string.
  auto type = built_in_app_context().updater.bundle_type;
  return type ? ok_json(json::to_compact(*type)) : ok_null();
}

CommandOutcome open_url(CommandCall& c) {
  // The keys stand in the order of the body's parameters after AppState, so the two lists have to
  // be changed together.
  return sync_command<&open_url_body, Req<std::string, "url">, Opt<std::string, "with">>(c);
}
CommandOutcome reveal_item_in_dir(CommandCall& c) {
  return sync_command<&reveal_body, Req<std::vector<std::string>, "paths">>(c);
}
CommandOutcome dialog_open(CommandCall& c) {
  return sync_command<&dialog_open_body, Req<DialogOpenOptions, "options">>(c);
}
CommandOutcome dialog_save(CommandCall& c) {
  return sync_command<&dialog_save_body, Req<DialogSaveOptions, "options">>(c);
}
// The number it answers with is the rid that image_rgba, image_size and resources_close expect.
CommandOutcome read_image(CommandCall& c) { return sync_command<&read_image_body>(c); }
CommandOutcome image_rgba(CommandCall& c) { return sync_command<&rgba_body, Req<std::uint64_t, "rid">>(c); }
CommandOutcome image_size(CommandCall& c) { return sync_command<&size_body, Req<std::uint64_t, "rid">>(c); }
CommandOutcome resources_close(CommandCall& c) {
  return sync_command<&resources_close_body, Req<std::uint64_t, "rid">>(c);
}

using platform::WindowFacts;
// A row here supplies only the function. The name must also stand in k_granted, spelled the same,
// or the command is refused before it gets this far.
const CommandSpec k_plugins[] = {
    {"plugin:app|bundle_type", true, &app_bundle_type, nullptr},
    {"plugin:app|identifier", true, &app_identifier, nullptr},
    {"plugin:app|name", true, &app_name, nullptr},
    {"plugin:app|version", true, &app_version, nullptr},
    {"plugin:clipboard-manager|read_image", true, &read_image, nullptr},
    {"plugin:dialog|open", true, &dialog_open, nullptr},
    {"plugin:dialog|save", true, &dialog_save, nullptr},
    {"plugin:image|rgba", true, &image_rgba, nullptr},
    {"plugin:image|size", true, &image_size, nullptr},
    {"plugin:opener|open_url", true, &open_url, nullptr},
    {"plugin:opener|reveal_item_in_dir", true, &reveal_item_in_dir, nullptr},
    {"plugin:resources|close", true, &resources_close, nullptr},
    {"plugin:window|inner_size", true, &window_inner_size, nullptr},
    {"plugin:window|is_always_on_top", true, &window_false, nullptr},
    {"plugin:window|is_closable", true, &window_flag<&WindowFacts::closable>, nullptr},
    {"plugin:window|is_decorated", true, &window_flag<&WindowFacts::decorated>, nullptr},
    {"plugin:window|is_enabled", true, &window_flag<&WindowFacts::enabled>, nullptr},
    {"plugin:window|is_focused", true, &window_flag<&WindowFacts::focused>, nullptr},
    {"plugin:window|is_fullscreen", true, &window_flag<&WindowFacts::fullscreen>, nullptr},
    {"plugin:window|is_maximizable", true, &window_true, nullptr},
    {"plugin:window|is_maximized", true, &window_flag<&WindowFacts::maximized>, nullptr},
    {"plugin:window|is_minimizable", true, &window_true, nullptr},
    {"plugin:window|is_minimized", true, &window_flag<&WindowFacts::minimized>, nullptr},
    {"plugin:window|is_resizable", true, &window_flag<&WindowFacts::resizable>, nullptr},
    {"plugin:window|is_visible", true, &window_flag<&WindowFacts::visible>, nullptr},
    {"plugin:window|outer_size", true, &window_outer_size, nullptr},
    {"plugin:window|scale_factor", true, &window_scale_factor, nullptr},
    {"plugin:window|title", true, &window_title, nullptr},
};

}  // namespace

// The span points at an array that lives as long as the program, so callers may keep it.
std::span<const CommandSpec> plugin_command_table() { return k_plugins; }

// True means permission and not that a function exists: "plugin:menu|popup" is granted but has no
// row in k_plugins. The whole name has to match, so a prefix such as "plugin:window" is false.
bool plugin_command_granted(std::string_view name) {
  return std::binary_search(k_granted.begin(), k_granted.end(), name);
}

}  // namespace vexa::commands

// The GTK + WebKitGTK window, built as a module the program loads when it opens a
// window, so running headless never loads the toolkit.
#include <cctype>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/window.hpp"
#include "util/log.hpp"

namespace vexa::platform {

namespace {
constexpr std::string_view k_log = "vexa_lib::window";
}  // namespace

struct GtkMainWindow final : MainWindow {
  GtkMainWindow(const WindowOptions* o, std::string orig) : options(o), origin(std::move(orig)) {}
  const WindowOptions* options;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
  // When the page's web process ended unasked (the last minute's), for the reload budget below.
  std::vector<std::chrono::steady_clock::time_point> page_crashes;
  // Where the last tooltip query put the pointer's spot, and the query asked again from idle.
  GdkRectangle tooltip_spot{};
  guint tooltip_requery = 0;
  // Where a press of a pointer button on the page was, while the pointer has not moved on.
  std::optional<GdkPoint> tooltip_held;

  std::string title() const override;
  int width() const override;
  int height() const override;
  void close() override;
  void snapshot_png(const std::filesystem::path& file, std::function<void(Status)> done) override;
  void after(unsigned ms, std::function<void()> fn) override;
};

namespace {

void ensure_program_name() {
  // Names the web view's data folder (~/.local/share/vexa), where the page's local storage lives.
  if (!g_get_prgname()) g_set_prgname("vexa");
}

void open_with_xdg_open(std::string_view url) {
  std::string arg(url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), arg.data(), nullptr};
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    log::warn(k_log, "Could not start xdg-open: {}", error->message);
    g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view url = uri ? uri : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (classify_navigation(url, self->origin, new_window, user_gesture, self->options->allow_external)) {
    case NavigationVerdict::stay: webkit_policy_decision_use(decision); break;
    case NavigationVerdict::open_external:
      webkit_policy_decision_ignore(decision);
      if (self->options->open_external) self->options->open_external(url);
      else open_with_xdg_open(url);
      break;
    case NavigationVerdict::refuse:
      webkit_policy_decision_ignore(decision);
      log::debug(k_log, "Refused a navigation away from the page");
      break;
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !self->options->on_page_loaded) return;
  self->options->on_page_loaded(*self);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // The address carries the page's token: only where it led is logged.
  std::string_view where(uri ? uri : "");
  if (auto query = where.find('?'); query != std::string_view::npos) where = where.substr(0, query);
  log::warn(k_log, "The page failed to load from {}: {}", where, error ? error->message : "unknown error");
  return FALSE;
}

// A page whose web process died is loaded again in a new one, as a browser's tab would be,
// unless it died three times within a minute: then the window stays as it is.
constexpr std::size_t k_page_reloads = 3;
constexpr auto k_page_reload_window = std::chrono::minutes(1);

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                         : "ended on request";
  if (reason != WEBKIT_WEB_PROCESS_CRASHED && reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    log::warn(k_log, "The page's web process ended ({})", why);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  std::erase_if(self->page_crashes, [&](auto at) { return now - at > k_page_reload_window; });
  if (self->page_crashes.size() >= k_page_reloads) {
    log::error(k_log, "The page's web process ended ({}), the {}th time within a minute: not loading it again", why,
               self->page_crashes.size() + 1);
    return;
  }
  self->page_crashes.push_back(now);
  log::warn(k_log, "The page's web process ended ({}); loading the page again", why);
  webkit_web_view_reload(view);
}

// The page's alert and confirmation boxes (the unsaved-changes question among them) are the
// window's own dialogs, titled as the window is, instead of the web view's, which are titled
// "JavaScript - " and the page's address.
// Held by the GTK dialog: however it goes (answered, or destroyed with the window), the
// page's dialog is closed once, its answer set if one came.
struct ScriptDialogJob {
  WebKitScriptDialog* dialog;
  WebKitScriptDialogType type;
};

void finish_script_dialog(gpointer data) {
  std::unique_ptr<ScriptDialogJob> job(static_cast<ScriptDialogJob*>(data));
  webkit_script_dialog_close(job->dialog);
  webkit_script_dialog_unref(job->dialog);
}

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* job = static_cast<ScriptDialogJob*>(data);
  if (job->type != WEBKIT_SCRIPT_DIALOG_ALERT)
    webkit_script_dialog_confirm_set_confirmed(job->dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  if (!self->window || (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm)) return FALSE;  // prompts: the view's own
  const char* message = webkit_script_dialog_get_message(dialog);
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(self->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), self->options->title.c_str());
  if (confirm) gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  auto* job = new ScriptDialogJob{webkit_script_dialog_ref(dialog), type};
  g_object_set_data_full(G_OBJECT(box), "vexa-script-dialog", job, finish_script_dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), job);
  gtk_widget_show(box);
  return TRUE;
}

// The page's tooltips (its controls' titles) come from the web process, a little after the
// pointer got there, and the toolkit keeps a tooltip up while the pointer stays within the
// area its query gave: the whole view, as the web view gives none. Given the spot the
// pointer was at instead, any move asks again, so a tooltip goes with the control it named.
// A move out of the last spot hides the tooltip without starting the toolkit's wait for the
// next one, and the web view asks again only when the page's text changes: back on the same
// control, or still on it, nothing would show until the pointer moved. So such a query asks
// once more from idle, and the toolkit, finding the pointer at rest in the new spot, shows
// the page's text after its usual wait.
constexpr int k_tooltip_reach = 4;

gboolean ask_tooltip_again(gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->tooltip_requery = 0;
  if (self->view) gtk_widget_trigger_tooltip_query(GTK_WIDGET(self->view));
  return G_SOURCE_REMOVE;
}

// A press ends the tooltip until the pointer moves on, whatever it pressed. What it opened
// (a dialog, a menu) may lie under the pointer at rest, while the web view still holds the
// text of the control it pressed: the web process finds the text under the pointer only
// when the pointer moves, and a text it found before the press can reach us after it.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->tooltip_held = GdkPoint{static_cast<int>(event->x), static_cast<int>(event->y)};
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const auto& held = self->tooltip_held;
  if (held && (held->x != static_cast<int>(event->x) || held->y != static_cast<int>(event->y)))
    self->tooltip_held.reset();
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* view, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->tooltip_held && !keyboard) {
    // Not on to the web view's own handler either, which would answer its text.
    g_signal_stop_emission_by_name(view, "query-tooltip");
    return FALSE;
  }
  auto query = GTK_WIDGET_GET_CLASS(view)->query_tooltip;
  if (!query || !query(view, x, y, keyboard, tooltip)) return FALSE;
  if (!keyboard) {
    GdkRectangle spot{x - k_tooltip_reach, y - k_tooltip_reach, 2 * k_tooltip_reach + 1, 2 * k_tooltip_reach + 1};
    gtk_tooltip_set_tip_area(tooltip, &spot);
    GdkRectangle& last = self->tooltip_spot;
    bool left = x <= last.x || x >= last.x + last.width || y <= last.y || y >= last.y + last.height;
    last = spot;
    if (left && !self->tooltip_requery) self->tooltip_requery = g_idle_add(ask_tooltip_again, self);
  }
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->destroyed = true;
  self->window = nullptr;
  self->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

GdkRGBA to_rgba(std::uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0, ((rgba >> 8) & 0xff) / 255.0,
                 (rgba & 0xff) / 255.0};
}

void paint_window_background(GtkWidget* window, std::uint32_t rgba) {
  auto css = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", (rgba >> 24) & 0xff,
                         (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, (rgba & 0xff) / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

struct SnapshotJob {
  std::filesystem::path file;
  std::function<void(Status)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Status status;
  if (!surface) {
    status = fail(ErrorKind::Other, fmt::format("Snapshot failed: {}", error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  } else {
    // Written beside and moved into place, so the file is never seen half written.
    std::string partial = job->file.string() + ".partial";
    auto written = cairo_surface_write_to_png(surface, partial.c_str());
    if (written != CAIRO_STATUS_SUCCESS)
      status = fail(ErrorKind::Other,
                    fmt::format("Writing {} failed: {}", job->file.string(), cairo_status_to_string(written)));
    else if (::rename(partial.c_str(), job->file.c_str()) != 0)
      status = fail(ErrorKind::Other, fmt::format("Writing {} failed: {}", job->file.string(), std::strerror(errno)));
    if (!status) (void)::unlink(partial.c_str());
    cairo_surface_destroy(surface);
  }
  if (job->done) job->done(std::move(status));
}

}  // namespace

std::string GtkMainWindow::title() const {
  if (!this->window) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(this->window));
  return t ? t : "";
}

int GtkMainWindow::width() const {
  int w = 0, h = 0;
  if (this->window) gtk_window_get_size(GTK_WINDOW(this->window), &w, &h);
  return w;
}

int GtkMainWindow::height() const {
  int w = 0, h = 0;
  if (this->window) gtk_window_get_size(GTK_WINDOW(this->window), &w, &h);
  return h;
}

void GtkMainWindow::close() {
  if (this->window) gtk_widget_destroy(this->window);
}

void GtkMainWindow::snapshot_png(const std::filesystem::path& file, std::function<void(Status)> done) {
  if (!this->view) {
    if (done) done(fail(ErrorKind::Other, "The window is closed."));
    return;
  }
  auto* job = new SnapshotJob{file, std::move(done)};
  webkit_web_view_get_snapshot(this->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, job);
}

namespace {
std::atomic<bool> g_window_running{false};
// The open window; read and written on the window's thread only.
GtkMainWindow* g_live = nullptr;
}  // namespace

void GtkMainWindow::after(unsigned ms, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      job);
}

int module_run(const WindowOptions& options) {
  ensure_program_name();
  if (!gtk_init_check(nullptr, nullptr)) {
    log::error(k_log, "Cannot open a window: no usable display");
    return 1;
  }
  GtkMainWindow self(&options, origin_of(options.url));

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(self.window), "main");
  gtk_window_set_title(GTK_WINDOW(self.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self.window), options.width, options.height);
  paint_window_background(self.window, options.background_rgba);

  self.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GdkRGBA background = to_rgba(options.background_rgba);
  webkit_web_view_set_background_color(self.view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(self.view);
  // The page tells by this mark that it runs in the window, where native dialogs serve it.
  webkit_settings_set_user_agent_with_application_details(settings, "VEXA", "window");
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  g_signal_connect(self.view, "decide-policy", G_CALLBACK(on_decide_policy), &self);
  g_signal_connect(self.view, "load-changed", G_CALLBACK(on_load_changed), &self);
  g_signal_connect(self.view, "load-failed", G_CALLBACK(on_load_failed), &self);
  g_signal_connect(self.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &self);
  g_signal_connect(self.view, "script-dialog", G_CALLBACK(on_script_dialog), &self);
  g_signal_connect(self.view, "query-tooltip", G_CALLBACK(on_query_tooltip), &self);
  g_signal_connect(self.view, "button-press-event", G_CALLBACK(on_button_press), &self);
  g_signal_connect(self.view, "motion-notify-event", G_CALLBACK(on_motion), &self);
  g_signal_connect(self.window, "destroy", G_CALLBACK(on_destroy), &self);

  gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
  gtk_widget_show_all(self.window);
  webkit_web_view_load_uri(self.view, options.url.c_str());

  if (options.on_created) options.on_created(self);
  // Stop signals end the window like closing it does. They are blocked in the other
  // threads, so they arrive here.
  // The sources stay until the window's end removes them (a second signal finds the window
  // gone and does nothing).
  auto on_stop = +[](gpointer data) -> gboolean {
    auto* impl = static_cast<GtkMainWindow*>(data);
    if (impl->window && !impl->destroyed) gtk_widget_destroy(impl->window);
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, on_stop, &self);
  guint sigterm = g_unix_signal_add(SIGTERM, on_stop, &self);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  g_live = &self;
  g_window_running.store(true);
  if (!self.destroyed) gtk_main();
  g_window_running.store(false);
  g_live = nullptr;
  if (self.tooltip_requery) g_source_remove(self.tooltip_requery);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return 0;
}

namespace {
template <class R>
R on_gtk_thread(std::function<R()> fn) {
  struct Job {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->fn());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return fut.get();
}

// Starts `start` on the window's thread and waits up to `limit` for the answer it hands
// to its callback (now or later); none when none came in time.
template <class R>
std::optional<R> await_gtk(std::chrono::milliseconds limit, std::function<void(std::function<void(R)>)> start) {
  struct Shared {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<R> value;
  };
  struct Job {
    std::function<void(std::function<void(R)>)> start;
    std::shared_ptr<Shared> shared;
  };
  auto shared = std::make_shared<Shared>();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->start([s = job->shared](R r) {
          {
            std::lock_guard hold(s->lock);
            if (!s->value) s->value = std::move(r);
          }
          s->ready.notify_all();
        });
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(start), shared});
  std::unique_lock hold(shared->lock);
  if (!shared->ready.wait_for(hold, limit, [&] { return shared->value.has_value(); })) return std::nullopt;
  return std::move(shared->value);
}

Result<ClipboardImage> rgba_of(GdkPixbuf* pixbuf) {
  if (!pixbuf) return fail(ErrorKind::Other, "The clipboard holds no image.");
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w <= 0 || h <= 0) return fail(ErrorKind::Other, "The clipboard holds no image.");
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kClipboardImageMaxPixels)
    return fail(ErrorKind::Other, fmt::format("The clipboard image is too large to paste ({} × {} pixels).", w, h));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (alpha ? 4 : 3))
    return fail(ErrorKind::Other, "The clipboard image has a pixel format that cannot be read.");
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  ClipboardImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  char* to = out.rgba.data();
  for (int y = 0; y < h; ++y) {
    const guchar* from = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x, from += channels) {
      *to++ = static_cast<char>(from[0]);
      *to++ = static_cast<char>(from[1]);
      *to++ = static_cast<char>(from[2]);
      *to++ = static_cast<char>(alpha ? from[3] : 0xff);
    }
  }
  return out;
}

Result<WindowFacts> facts_now() {
  if (!g_live || !g_live->window) return fail(ErrorKind::Other, "The application window is closed.");
  GtkWindow* w = GTK_WINDOW(g_live->window);
  WindowFacts f;
  const char* title = gtk_window_get_title(w);
  f.title = title ? title : "";
  const int scale = gtk_widget_get_scale_factor(g_live->window);
  f.scale_factor = scale;
  GtkAllocation view{};
  if (g_live->view) gtk_widget_get_allocation(GTK_WIDGET(g_live->view), &view);
  f.inner_width = view.width * scale;
  f.inner_height = view.height * scale;
  GdkWindow* gdk = gtk_widget_get_window(g_live->window);
  if (gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    f.outer_width = frame.width * scale;
    f.outer_height = frame.height * scale;
    auto state = gdk_window_get_state(gdk);
    f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  f.focused = gtk_window_is_active(w);
  f.visible = gtk_widget_get_visible(g_live->window);
  f.decorated = gtk_window_get_decorated(w);
  f.resizable = gtk_window_get_resizable(w);
  f.closable = gtk_window_get_deletable(w);
  f.enabled = gtk_widget_get_sensitive(g_live->window);
  return f;
}

std::optional<std::vector<std::string>> run_chooser(GtkFileChooserNative* native) {
  std::optional<std::vector<std::string>> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* l = files; l; l = l->next) {
      out->emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  g_object_unref(native);
  return out;
}
}  // namespace

Result<std::optional<std::vector<std::string>>> module_open_dialog(const OpenDialogOptions& options) {
  if (!g_window_running.load())
    return fail(ErrorKind::Other, "File dialogs need the application window (VEXA runs headless).");
  return on_gtk_thread<std::optional<std::vector<std::string>>>([options] {
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title =
        options.title.empty() ? (options.directory ? "Choose a folder" : "Choose a file") : options.title.c_str();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // GTK patterns match letter case exactly: "*.[pP][nN][gG]".
        std::string pattern = "*.";
        for (char ch : ext) {
          char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          pattern += lo == up ? std::string(1, ch) : std::string{'[', lo, up, ']'};
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
    }
    return run_chooser(native);
  });
}

Result<std::optional<std::string>> module_save_dialog(const std::optional<std::string>& default_path) {
  if (!g_window_running.load())
    return fail(ErrorKind::Other, "File dialogs need the application window (VEXA runs headless).");
  auto r = on_gtk_thread<std::optional<std::vector<std::string>>>([default_path] {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new("Save as", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    if (default_path) {
      std::filesystem::path p(*default_path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), p.filename().c_str());
    }
    return run_chooser(native);
  });
  if (!r || r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->front());
}

Result<ClipboardImage> module_clipboard_image() {
  if (!g_window_running.load())
    return fail(ErrorKind::Other,
                "Reading images from the clipboard needs the application window (VEXA runs headless).");
  using Answer = Result<ClipboardImage>;
  // The clipboard's owner is another program: wait for it without holding the window's loop.
  auto r = await_gtk<Answer>(std::chrono::seconds(10), [](std::function<void(Answer)> done) {
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<std::function<void(Answer)>> reply(static_cast<std::function<void(Answer)>*>(data));
          (*reply)(rgba_of(pixbuf));
        },
        new std::function<void(Answer)>(std::move(done)));
  });
  if (!r) return fail(ErrorKind::Other, "The clipboard did not answer in time.");
  return std::move(*r);
}

Result<WindowFacts> module_window_facts() {
  if (!g_window_running.load())
    return fail(ErrorKind::Other, "The application window is not open (VEXA runs headless).");
  using Answer = Result<WindowFacts>;
  auto r = await_gtk<Answer>(std::chrono::seconds(5), [](std::function<void(Answer)> done) { done(facts_now()); });
  if (!r) return fail(ErrorKind::Other, "The application window did not answer in time.");
  return std::move(*r);
}

bool module_display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(wayland && *wayland)) return false;
  ensure_program_name();
  return gtk_init_check(nullptr, nullptr);
}

namespace {
const WindowApi k_api{kWindowApiVersion,   &module_run,         &module_display_available,
                      &module_open_dialog, &module_save_dialog, &module_clipboard_image,
                      &module_window_facts};
}  // namespace

}  // namespace vexa::platform

extern "C" __attribute__((visibility("default"))) const vexa::platform::WindowApi* vexa_window_api() {
  return &vexa::platform::k_api;
}

#include "shell/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_id.hpp"
#include "app/platform.hpp"
#include "shell/asset_serving.hpp"
#include "shell/invoke_message.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell {
namespace {

constexpr int kExitStartFailure = 101;

// Where WebKitGTK runs its sandbox's helpers from.
constexpr char kBubblewrap[] = "/usr/bin/bwrap";
constexpr char kDbusProxy[] = "/usr/bin/xdg-dbus-proxy";

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A boxed type, not a GObject: it has its own unref.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const noexcept {
    webkit_script_message_reply_unref(reply);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

struct Shell {
  ShellBuilder builder;
  ShellContext context;
  ShellHooks hooks;
  ShellApp app;
  GtkWidget* window = nullptr;  // owned by GTK until it is destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  // Replies to pages of other origins, held and never answered.
  std::vector<ReplyPtr> withheld;
  // When the page's web process last crashed (monotonic microseconds).
  std::optional<gint64> last_crash;
};

[[noreturn]] void fail_start(std::string_view report) {
  std::cerr << report << '\n';
  std::fflush(nullptr);
  _exit(kExitStartFailure);
}

// --- Serving the embedded page ---

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  const AssetResponse answer =
      serve_request(shell->context.assets, kOrigin, webkit_uri_scheme_request_get_uri(request));

  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer.content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              answer.access_control_allow_origin.c_str());
  // Replaces every header, the content type included: so the type comes after.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- The invoke channel ---

// The JavaScript context every answer is made in: the program's own, made
// on the main thread at start-up and kept for the whole run. The context a
// message comes in belongs to WebKit and is lent for the handler only:
// WebKit lets it go after ten seconds without messages, and a call that
// kept it past that would hold the last reference, so that its answer
// would tear down a JavaScript machine that WebKit had left behind.
JSCContext* answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// One call in flight: its reply handle, used and let go on the main thread.
// Nothing else of the message is kept past the handler.
struct PendingReply {
  Shell* shell;
  std::string command;
  ReplyPtr reply;
};

void deliver(PendingReply& pending, const std::string& reply) {
  const GObjectPtr<JSCValue> value(jsc_value_new_string(answer_context(), reply.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
  // Let go of the reply here, on the main thread: the last owner of the
  // pending call may be a worker that is still finishing its task.
  pending.reply.reset();
  if (pending.shell->hooks.answered) pending.shell->hooks.answered(pending.command, reply);
}

// From any thread, once per call (hand_over sees to that).
void answer(const std::shared_ptr<PendingReply>& pending, std::string reply) {
  post_to_main_thread([pending, reply = std::move(reply)] { deliver(*pending, reply); });
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The channel does not say which page posted: the view's own address does.
  // A page of any other origin gets no answer at all; letting the reply go
  // would send it an empty one. Navigation never leaves the origin, so only
  // a test ever fills this.
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (uri == nullptr || !inside_origin(uri)) {
    shell->withheld.emplace_back(webkit_script_message_reply_ref(reply));
    return TRUE;
  }

  auto pending = std::make_shared<PendingReply>();
  pending->shell = shell;
  pending->reply.reset(webkit_script_message_reply_ref(reply));

  // Only the name is read here; the call's task parses the rest, so a large
  // argument never holds up the window.
  std::expected<InvokeMessage, std::string> message = std::unexpected(std::string(kNotJsonText));
  if (jsc_value_is_string(value)) {
    const GText text(jsc_value_to_string(value));
    std::string copy(text.get());
    // It may carry a recovery key.
    sodium_memzero(text.get(), copy.size());
    message = read_invoke_message(std::move(copy));
  }
  if (!message) {
    answer(pending, rejected_reply(app::rejection_json(message.error())));
    return TRUE;
  }
  pending->command = message->command;
  hand_over(
      std::move(*message),
      [shell](app::PageCall call) { return shell->builder.on_call(shell->app, std::move(call)); },
      [pending](std::string text) { answer(pending, std::move(text)); });
  return TRUE;
}

// --- Confinement of the page ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view url = uri == nullptr ? "" : uri;
      const bool allowed = inside_origin(url) ||
                           (shell->hooks.allow_navigation && shell->hooks.allow_navigation(url));
      if (allowed) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default: return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// --- Downloads ---

// The page has nothing to download and no folder of the user's is its to
// write into: every download is cancelled before it has a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  webkit_download_cancel(download);
  if (shell->hooks.download_refused) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
    shell->hooks.download_refused(uri == nullptr ? "" : uri);
  }
}

// --- A web process that ends ---

// Set by the window's first close, on the main thread: the program ends
// when the calls do.
bool window_closing = false;

// The window's notice instead of a page that keeps stopping. The view is
// not loaded a third time: a page that cannot run here would stop in a loop.
void show_page_stopped(Shell& shell) {
  const std::string text(kPageStoppedText);
  std::cerr << text << '\n';
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  if (shell.view != nullptr) {
    // The view stays alive, out of the window: the shell's pointers to it
    // remain valid.
    g_object_ref(shell.view);
    gtk_container_remove(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  }
  gtk_container_add(GTK_CONTAINER(shell.window), label);
  gtk_widget_show_all(shell.window);
  if (shell.hooks.page_stopped_shown) shell.hooks.page_stopped_shown(text);
}

// A crash takes the page with it: it is loaded again from the start. A
// second crash soon after means the page cannot run now, and the window
// says so instead of crashing in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string_view text =
      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  std::cerr << "the page's web process " << text << '\n';
  if (shell->hooks.web_process_ended) shell->hooks.web_process_ended(text);
  // A closing window shows no page any more.
  if (window_closing) return;

  const gint64 now = g_get_monotonic_time();
  const bool again = shell->last_crash && now - *shell->last_crash < kCrashLoopWindowMicroseconds;
  shell->last_crash = now;
  if (again) {
    show_page_stopped(*shell);
    return;
  }
  webkit_web_view_load_uri(view, shell->context.config.windows.front().url.c_str());
}

// --- Light or dark, as the system says ---

void follow_color_scheme(GSettings* settings, const char*, gpointer) {
  const GText scheme(g_settings_get_string(settings, "color-scheme"));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               g_strcmp0(scheme.get(), "prefer-dark") == 0, nullptr);
}

// GNOME's interface settings carry the system's choice where they exist;
// elsewhere GTK's own settings already say it.
void watch_color_scheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");  // kept for the run
  follow_color_scheme(settings, nullptr, nullptr);
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(follow_color_scheme), nullptr);
}

// --- The window ---

void set_icon(GtkWindow* window, const std::vector<IconImage>& icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    GBytes* bytes = g_bytes_new_static(icon.png.data(), icon.png.size());
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr);
    if (pixbuf != nullptr) list = g_list_append(list, pixbuf);
  }
  if (list == nullptr) return;
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

void setup_web_context(Shell& shell) {
  // Ephemeral: the page stores nothing, so the view keeps nothing on disk.
  shell.web_context.reset(webkit_web_context_new_ephemeral());
  // The page's web process runs in its own namespaces under bubblewrap,
  // with the session bus only through a filtering proxy.
  webkit_web_context_set_sandbox_enabled(shell.web_context.get(), TRUE);
  g_signal_connect(shell.web_context.get(), "download-started", G_CALLBACK(on_download_started),
                   &shell);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(shell.web_context.get(), scheme.c_str(), serve, &shell,
                                         nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(shell.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Made here, on the main thread, before the first call can come.
  answer_context();
  shell.content.reset(webkit_user_content_manager_new());
  const std::string channel(kInvokeChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content.get(),
                                                                         channel.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(shell.content.get(), signal.c_str(), G_CALLBACK(on_invoke), &shell);
  for (const auto& script : shell.context.global_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell.content.get(), user_script);
    webkit_user_script_unref(user_script);
  }
}

// --- Closing ---

// The text in place of whatever the window shows; the view stays alive out
// of the window, so answers still reach its page.
void show_closing(Shell& shell) {
  const std::string text(kClosingText);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  if (GtkWidget* shown = gtk_bin_get_child(GTK_BIN(shell.window)); shown != nullptr) {
    if (shown == GTK_WIDGET(shell.view)) g_object_ref(shell.view);
    gtk_container_remove(GTK_CONTAINER(shell.window), shown);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), label);
  gtk_widget_show_all(shell.window);
  if (shell.hooks.closing_shown) shell.hooks.closing_shown(text);
}

// The first close lets the calls already taken run to their end: a send
// cut off here would be neither delivered nor kept. The program then ends
// by itself. The second close, or one with nothing running, ends it now.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (window_closing || !shell->builder.finish_calls) return FALSE;
  window_closing = true;
  const std::size_t running =
      shell->builder.finish_calls([] { post_to_main_thread([] { gtk_main_quit(); }); });
  if (running == 0) return FALSE;
  std::cerr << "closing once " << running << " running calls have ended\n";
  show_closing(*shell);
  return TRUE;
}

// --- One program per session ---

// A later start asked for the window.
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  gtk_window_present(GTK_WINDOW(shell->window));
  if (shell->hooks.presented) shell->hooks.presented();
}

// The application id on the session bus, once per session: the first start
// owns it, and a later one asks that one to show its window and ends here,
// before it has a window or touches the account. The account file's own
// lock still keeps two programs apart that do not share a bus. Without a
// bus the program runs on its own.
GApplication* own_application_id() {
  const std::string id(app::kAppId);
  GApplication* application =
      G_APPLICATION(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::cerr << "the application id is not held on the session bus: " << error->message << '\n';
    g_clear_error(&error);
    return application;
  }
  if (!g_application_get_is_remote(application)) return application;
  g_application_activate(application);
  // The request leaves before the process does.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application); bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::fflush(nullptr);
  _exit(0);
}

void create_window(Shell& shell, const WindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, settings.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), shell.context.default_icon);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context.get(),
                                   "user-content-manager", shell.content.get(), nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view);
#ifdef QV_DEVELOPER_EXTRAS
  webkit_settings_set_enable_developer_extras(web, TRUE);
#else
  webkit_settings_set_enable_developer_extras(web, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  shell.window = window;
  shell.view = view;
  if (shell.hooks.window_created) shell.hooks.window_created(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(view, settings.url.c_str());
}

}  // namespace

bool inside_origin(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  const std::string_view rest = url.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::expected<std::filesystem::path, std::string> ShellApp::app_data_folder() const {
  auto folder = app::app_data_folder();
  if (!folder) return std::unexpected(std::string(kUnknownPathText));
  return *std::move(folder);
}

std::optional<std::string> sandbox_problem() {
  for (const char* helper : {kBubblewrap, kDbusProxy}) {
    if (!g_file_test(helper, G_FILE_TEST_IS_EXECUTABLE)) return std::string(helper) + " is missing";
  }
  const char* argv[] = {kBubblewrap,         "--ro-bind", "/",    "/",    "--unshare-all",
                        "--die-with-parent", "--",        "true", nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                   nullptr, nullptr, &errors, &status, &error);
  const GText said(errors);
  if (!ran) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  // bubblewrap's own first line says why, such as a kernel without user
  // namespaces.
  std::string_view text = said ? said.get() : "";
  text = text.substr(0, text.find('\n'));
  if (text.empty()) return std::string(kBubblewrap) + " failed";
  return std::string(text);
}

void run_shell(ShellBuilder builder, ShellContext context, ShellHooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    fail_start("error while running Quorvantis: the display cannot be opened");
  }
  // WebKit would run the page without its sandbox when told so through the
  // environment: the program takes no settings from there.
  g_unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (auto problem = sandbox_problem()) fail_start(std::string(kNoSandboxText) + *problem);
  g_set_prgname(std::string(app::kAppId).c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (context.config.windows.empty()) fail_start("Failed to setup app: no window is configured");
  GApplication* application = own_application_id();

  // Lives until the process ends; nothing runs at exit to take it down.
  auto* shell = new Shell{
      std::move(builder), std::move(context), std::move(hooks), {}, {}, {}, {}, {}, {}, {}};
  watch_color_scheme();
  setup_web_context(*shell);
  create_window(*shell, shell->context.config.windows.front());
  if (auto setup = shell->builder.setup(shell->app); !setup) {
    fail_start("Failed to setup app: " + setup.error());
  }
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), shell);
  gtk_widget_show_all(shell->window);
  gtk_main();
  if (shell->hooks.ending) shell->hooks.ending();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace qv::shell

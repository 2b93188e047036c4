#include "shell/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include "app/app_id.hpp"
#include "shell/asset_serving.hpp"
#include "shell/invoke_message.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell {
namespace {

constexpr int kExitStartFailure = 101;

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

// One call in flight: its reply handle, used and let go on the main thread.
struct PendingReply {
  Shell* shell;
  std::string command;
  ReplyPtr reply;
  GObjectPtr<JSCContext> js;
};

void deliver(PendingReply& pending, const std::string& reply) {
  const GObjectPtr<JSCValue> value(jsc_value_new_string(pending.js.get(), reply.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
  // Let go of WebKit's objects here, on the main thread: the last owner of
  // the pending call may be a worker that is still finishing its task.
  pending.reply.reset();
  pending.js.reset();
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
  pending->js.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));

  std::expected<InvokeMessage, std::string> message = std::unexpected(std::string(kNotJsonText));
  if (jsc_value_is_string(value)) {
    const GText text(jsc_value_to_string(value));
    message = parse_invoke_message(text.get());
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

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  const std::string_view text =
      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  std::cerr << "the page's web process " << text << '\n';
  if (shell->hooks.web_process_ended) shell->hooks.web_process_ended(text);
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
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(shell.web_context.get(), scheme.c_str(), serve, &shell,
                                         nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(shell.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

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
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context.get(),
                                   "user-content-manager", shell.content.get(), nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(web, FALSE);
#else
  webkit_settings_set_enable_developer_extras(web, TRUE);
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
  const char* data = g_get_user_data_dir();
  if (data == nullptr || *data == '\0' || !std::filesystem::path(data).is_absolute()) {
    return std::unexpected(std::string(kUnknownPathText));
  }
  return std::filesystem::path(data) / std::string(app::kAppId);
}

void run_shell(ShellBuilder builder, ShellContext context, ShellHooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    fail_start("error while running Quorvantis: the display cannot be opened");
  }
  g_set_prgname(std::string(app::kAppId).c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (context.config.windows.empty()) fail_start("Failed to setup app: no window is configured");

  // Lives until the process ends; nothing runs at exit to take it down.
  auto* shell =
      new Shell{std::move(builder), std::move(context), std::move(hooks), {}, {}, {}, {}, {}, {}};
  watch_color_scheme();
  setup_web_context(*shell);
  create_window(*shell, shell->context.config.windows.front());
  if (auto setup = shell->builder.setup(shell->app); !setup) {
    fail_start("Failed to setup app: " + setup.error());
  }
  gtk_widget_show_all(shell->window);
  gtk_main();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace qv::shell

#include "shell/page_host.h"

#include <memory>
#include <string>
#include <utility>

#include "shell/bridge_message.h"
#include "shell/main_thread.h"
#include "shell/script_dialog.h"

namespace corvane::shell {

namespace {

constexpr const char* kShimResource = "/dev/corvane/shell/shim.js";
constexpr const char* kDispatchBody =
    "if (window.__CORVANE__ && window.__CORVANE__.__dispatch)"
    " window.__CORVANE__.__dispatch(name, payloadText);";

// Whether the desktop's GTK theme asks for more contrast: Adwaita's HighContrast and
// HighContrastInverse, and themes named after them, whether chosen in the settings or through
// GTK_THEME (which GTK applies without changing the setting).
bool high_contrast_theme() {
  std::string name;
  if (const char* forced = g_getenv("GTK_THEME")) name = forced;
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr && name.empty()) {
    gchar* chosen = nullptr;
    g_object_get(settings, "gtk-theme-name", &chosen, nullptr);
    if (chosen != nullptr) name = chosen;
    g_free(chosen);
  }
  for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
  return name.find("highcontrast") != std::string::npos;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  const std::string allowed = std::string(kPageOrigin) + "*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void finish_request(WebKitURISchemeRequest* request, GBytes* body, guint status,
                    const std::string& mime_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  // Every response carries the policy: it is what stops images, fetches and inline script from
  // reaching anything but the page's own files.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageCsp).c_str());
  // The headers replace the response's own, so the type is repeated here.
  soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void ignore_script_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
  return TRUE;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void reload_after_crash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
}

// Holds what a reply needs until the command answers, possibly from another thread.
struct PendingReply {
  std::shared_ptr<bool> open;
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(std::shared_ptr<bool> o, WebKitScriptMessageReply* r, JSCContext* c)
      : open(std::move(o)),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const Result<std::string>& outcome) {
    if (!*open) return;
    const std::string text = page_reply_json(outcome);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "unreadable reply");
      return;
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

}  // namespace

PageHost::PageHost(CommandRunner run_command) : run_command_(std::move(run_command)) {
  // Ephemeral: cookies, local storage, caches and the like stay in memory; the page keeps
  // nothing between runs.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", serve_page_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");

  content_ = webkit_user_content_manager_new();
  // What the page learns of the desktop, before its own script runs.
  add_script(content_, std::string("window.CORVANE_DESKTOP = Object.freeze({highContrast: ") +
                           (high_contrast_theme() ? "true" : "false") + "});");
  GBytes* shim = g_resources_lookup_data(kShimResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (shim != nullptr) {
    add_script(content_, std::string(static_cast<const char*>(g_bytes_get_data(shim, nullptr)),
                                     g_bytes_get_size(shim)));
    g_bytes_unref(shim);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "corvane",
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::corvane", G_CALLBACK(on_message),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(deny_permission), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(reload_after_crash), nullptr);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, kPageBackground)) {
    webkit_web_view_set_background_color(view_, &background);
  }
  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
}

PageHost::~PageHost() {
  *open_ = false;
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

void PageHost::serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = page_file_for_uri(uri != nullptr ? uri : "");
  GBytes* data = nullptr;
  if (file) {
    data =
        g_resources_lookup_data(file->resource_path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (data == nullptr) {
    GBytes* empty = g_bytes_new_static("", 0);
    finish_request(request, empty, 404, "text/plain");
    g_bytes_unref(empty);
    return;
  }
  finish_request(request, data, 200, file->mime_type);
  g_bytes_unref(data);
}

gboolean PageHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean PageHost::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self_data) {
  auto* self = static_cast<PageHost*>(self_data);
  auto pending = std::make_shared<PendingReply>(self->open_, reply, jsc_value_get_context(value));

  // Only the page's own document may call commands.
  const char* current = webkit_web_view_get_uri(self->view_);
  if (current == nullptr || !is_page_uri(current)) {
    pending->send(make_error("commands are only available to the program's page"));
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  auto call = decode_page_call(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    pending->send(make_error(call.error()));
    return TRUE;
  }
  // Every answer travels through the main-thread hand-off, whichever thread the core uses.
  self->run_command_(
      std::move(call->command), std::move(call->args), [pending](Result<std::string> outcome) {
        run_on_main_thread([pending, outcome = std::move(outcome)] { pending->send(outcome); });
      });
  return TRUE;
}

void PageHost::dispatch_event(std::string_view name, const std::string& payload_json) {
  if (!*open_ || view_ == nullptr) return;
  const std::string name_text(name);
  if (!g_utf8_validate(name_text.c_str(), -1, nullptr) ||
      !g_utf8_validate(payload_json.c_str(), -1, nullptr)) {
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", name_text.c_str());
  g_variant_dict_insert(&arguments, "payloadText", "s", payload_json.c_str());
  // The dictionary comes out with a floating reference, which WebKit does not sink: taken and
  // dropped here, or every event (one per tool call) would leak its name and payload.
  GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(view_, kDispatchBody, -1, packed, nullptr, nullptr,
                                                 nullptr, ignore_script_result, nullptr);
  g_variant_unref(packed);
}

}  // namespace corvane::shell

#include "shell/test_hooks.h"

#include <string>

#include "common/json.h"
#include "config/build_settings.h"
#include "shell/approval_dialog.h"
#include "shell/gtk_app_handle.h"
#include "shell/page_host.h"

#ifndef CORVANE_TEST_HOOKS
#error "test hooks are built only with CORVANE_TEST_HOOKS"
#endif

namespace corvane::shell {

namespace {

struct Hooks {
  PageHost* page;
  GtkAppHandle* handle;
};

std::string test_object_path() {
  std::string path = "/";
  for (const char* c = config::kAppId; *c != '\0'; ++c) path += (*c == '.' || *c == '-') ? '/' : *c;
  return path + "/Test";
}

void on_eval_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "dev.corvane.Test.ScriptError",
                                               error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(s)", json != nullptr ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* hooks = static_cast<Hooks*>(data);
  if (g_strcmp0(method, "EvalJs") == 0) {
    const char* body = nullptr;
    g_variant_get(parameters, "(&s)", &body);
    webkit_web_view_call_async_javascript_function(hooks->page->view(), body, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_eval_done, invocation);
    return;
  }
  if (g_strcmp0(method, "EmitEvent") == 0) {
    const char* name = nullptr;
    const char* payload = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &payload);
    auto parsed = parse_json_strict(payload);
    if (!parsed) {
      g_dbus_method_invocation_return_dbus_error(invocation, "dev.corvane.Test.BadPayload",
                                                 parsed.error().c_str());
      return;
    }
    hooks->handle->emit_event(name, *parsed);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (g_strcmp0(method, "SetTooltip") == 0) {
    const char* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    hooks->handle->set_tray_tooltip(
        text, [invocation] { g_dbus_method_invocation_return_value(invocation, nullptr); });
    return;
  }
  if (g_strcmp0(method, "AnswerApproval") == 0) {
    gboolean allow = FALSE;
    g_variant_get(parameters, "(b)", &allow);
    const bool answered = answer_open_approval(allow != FALSE);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answered));
    return;
  }
  if (g_strcmp0(method, "OpenApprovals") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", static_cast<guint32>(open_approvals())));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

}  // namespace

guint register_test_hooks(GDBusConnection* connection, PageHost& page, GtkAppHandle& handle) {
  const std::string xml = std::string("<node><interface name='") + config::kAppId +
                          ".Test'>"
                          "<method name='EvalJs'><arg type='s' direction='in'/>"
                          "<arg type='s' direction='out'/></method>"
                          "<method name='EmitEvent'><arg type='s' direction='in'/>"
                          "<arg type='s' direction='in'/></method>"
                          "<method name='SetTooltip'><arg type='s' direction='in'/></method>"
                          "<method name='AnswerApproval'><arg type='b' direction='in'/>"
                          "<arg type='b' direction='out'/></method>"
                          "<method name='OpenApprovals'><arg type='u' direction='out'/></method>"
                          "</interface></node>";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  if (node == nullptr) return 0;
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  const guint id = g_dbus_connection_register_object(
      connection, test_object_path().c_str(), node->interfaces[0], &vtable,
      new Hooks{&page, &handle}, [](gpointer data) { delete static_cast<Hooks*>(data); }, nullptr);
  g_dbus_node_info_unref(node);
  return id;
}

}  // namespace corvane::shell

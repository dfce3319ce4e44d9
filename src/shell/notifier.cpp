#include "shell/notifier.h"

#include "config/build_settings.h"

namespace corvane::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kTurnOff = "turn-off";

}  // namespace

// One Notify in flight; owns nothing of the Notifier, which it reaches only when not cancelled.
struct Notifier::Request {
  Notifier* self;
  std::string tool;
  std::uint64_t generation;
  bool approval = false;
};

Notifier::Notifier(GDBusConnection* bus, TurnOff turn_off) : turn_off_(std::move(turn_off)) {
  if (bus == nullptr) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancellable_ = g_cancellable_new();
  // Every sender is heard here; on_signal keeps only the server a notification went to.
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_, nullptr, kName, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

Notifier::~Notifier() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void Notifier::show(const connection::ToolNotice& notice) {
  if (bus_ == nullptr) return;
  // A second notice for the same tool replaces the first one rather than piling up.
  std::uint32_t replaces = 0;
  for (const auto& [id, shown] : shown_) {
    if (shown.tool == notice.tool) replaces = id;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kTurnOff);
  g_variant_builder_add(&actions, "s", "Turn off");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(config::kAppId));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Kept until the consent ends or the user answers, so that "Turn off" stays within reach: no
  // expiry, and not removed by the server when its action is invoked (servers that do not know
  // the hint ignore it). withdraw() takes it away.
  g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  constexpr gint32 kNeverExpires = 0;

  GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kName, "Notify");
  g_dbus_message_set_body(
      message,
      g_variant_new("(susssasa{sv}i)", config::kProductName, replaces, config::kAppId,
                    notice.summary.c_str(), notice.body.c_str(), &actions, &hints, kNeverExpires));
  // The reply names the server that took the notification: only its signals count.
  g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1,
                                            nullptr, cancellable_, on_notified,
                                            new Request{this, notice.tool, notice.generation});
  g_object_unref(message);
}

void Notifier::show_approval(const std::string& summary, const std::string& body) {
  if (bus_ == nullptr) return;
  approval_wanted_ = true;
  std::uint32_t replaces = 0;
  for (const auto& [id, shown] : shown_) {
    if (shown.approval) replaces = id;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(config::kAppId));
  // Critical: someone waits in a browser for the answer, and the question ends on its own.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  constexpr gint32 kServerDefault = -1;
  GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kName, "Notify");
  g_dbus_message_set_body(
      message, g_variant_new("(susssasa{sv}i)", config::kProductName, replaces, config::kAppId,
                             summary.c_str(), body.c_str(), &actions, &hints, kServerDefault));
  g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1,
                                            nullptr, cancellable_, on_notified,
                                            new Request{this, {}, 0, true});
  g_object_unref(message);
}

void Notifier::withdraw_approval() {
  approval_wanted_ = false;
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->second.approval) {
      close(it->first);
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
}

void Notifier::withdraw(std::string_view tool) {
  for (auto it = shown_.begin(); it != shown_.end();) {
    // The approval notice belongs to its question, not to any consent.
    if (!it->second.approval && (tool.empty() || it->second.tool == tool)) {
      close(it->first);
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
}

void Notifier::close(std::uint32_t id) {
  if (bus_ == nullptr) return;
  g_dbus_connection_call(bus_, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void Notifier::on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // No server (or the Notifier is gone): nothing was shown.
    g_error_free(error);
    delete request;
    return;
  }
  GVariant* body = g_dbus_message_get_body(reply);
  const char* server = g_dbus_message_get_sender(reply);
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      body != nullptr && server != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    std::uint32_t id = 0;
    g_variant_get(body, "(u)", &id);
    if (request->approval && !request->self->approval_wanted_) {
      request->self->close(id);  // the question ended while the server was answering
    } else {
      request->self->shown_[id] =
          Shown{request->tool, request->generation, server, request->approval};
    }
  }
  g_object_unref(reply);
  delete request;
}

void Notifier::on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                         const char* signal, GVariant* parameters, gpointer self_data) {
  auto* self = static_cast<Notifier*>(self_data);
  std::uint32_t id = 0;
  const char* text = nullptr;
  const std::string_view name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &text);
  } else if (name == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
  } else {
    return;
  }
  const auto found = self->shown_.find(id);
  if (found == self->shown_.end() || sender == nullptr || found->second.server != sender) return;
  const Shown shown = found->second;
  if (name == "NotificationClosed") {
    self->shown_.erase(found);
    return;
  }
  if (g_strcmp0(text, kTurnOff) == 0 && self->turn_off_ && !shown.approval) {
    self->shown_.erase(found);
    self->close(id);  // resident: the server keeps it after the action
    self->turn_off_(shown.tool, shown.generation);
  }
}

}  // namespace corvane::shell

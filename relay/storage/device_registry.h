#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay/storage/store.h"

namespace corvane::relay {

// The registered devices: who may open a device session, which endpoints exist, and what the
// relay keeps per device. A cluster keeps these in a shared key-value store; one machine keeps
// them in a local file or database.
//
// Thread-safety: every member may be called from any io thread at once. Lookups answer from
// memory and never wait on a disk or the network; register_device and last_tools use the store
// and answer through done, possibly from another thread.
class DeviceRegistry {
 public:
  using FoundRegistration = std::function<void(std::optional<Registration>)>;
  virtual ~DeviceRegistry() = default;

  // Registers a new device with a fresh user name and token; done is called exactly once, after
  // the registration is durable (or with the error text when it cannot be stored).
  virtual void register_device(std::string device_id,
                               std::function<void(Result<NewRegistration>)> done) = 0;

  virtual std::optional<Registration> find_by_token(std::string_view token) const = 0;
  virtual std::optional<Registration> find_by_username(std::string_view username) const = 0;
  // find_by_token for a device signing in. A registry that mirrors a store shared by several
  // machines may not have seen a registration made a moment ago elsewhere: it may ask the store
  // once before it answers nothing. done is called exactly once, possibly later on another
  // thread.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): implementations keep done for later
  virtual void find_device_token(std::string_view token, FoundRegistration done) {
    done(find_by_token(token));
  }
  // The same for find_by_username, for a client of the endpoint.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): implementations keep done for later
  virtual void find_device_name(std::string_view username, FoundRegistration done) {
    done(find_by_username(username));
  }

  using FoundTools = std::function<void(std::optional<std::string>)>;
  // The result member of the device's last answer to tools/list, as JSON text; served to
  // clients while the device is offline. Implementations store it (not waited for) where their
  // registrations are, keep only its digest in memory (a ToolLists, storage/tool_lists.h, under
  // their own lock), and refuse one over their cap with a line in the log, removing the list
  // stored before: a device's list may be large, and the relay holds every registration.
  virtual void remember_tools(std::string_view username, std::string result_json) = 0;
  // username's stored list, read from the store when asked: done is called exactly once,
  // possibly later on another thread, with nothing when no list is stored.
  virtual void last_tools(std::string_view username, FoundTools done) = 0;

  // Registrations known now.
  virtual std::size_t size() const = 0;
  // Callbacks given when the registry was made (revocations) are not called any more once this
  // returns; it waits for a call in progress. For an owner about to destroy what they reach.
  virtual void stop_notifications() {}
};

}  // namespace corvane::relay

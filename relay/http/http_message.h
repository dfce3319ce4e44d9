#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/clock.h"
#include "relay/http/body_stream.h"

namespace corvane::relay {

// One HTTP request as the route handlers see it: what the HTTP session read, without Beast, so
// that handlers are plain functions a test calls directly.
// Tells a route that the client gave up on its request: its connection closed before the answer
// was written. Thread-safe; the callback runs at most once, outside any lock of this object.
class Abandonment {
 public:
  // fn runs when the request is abandoned (at once if it already was).
  void on_abandon(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (!abandoned_) {
      fn_ = std::move(fn);
      return;
    }
    lock.unlock();
    fn();
  }
  void abandon() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      abandoned_ = true;
      fn.swap(fn_);
    }
    if (fn) fn();
  }

 private:
  std::mutex mutex_;
  bool abandoned_ = false;
  std::function<void()> fn_;
};

struct HttpResponse;

// A route's leave to answer a request that takes long as an event stream (the client accepts
// one): once the answer is late, the connection sends a head of status 200 with Content-Type
// "text/event-stream", then at intervals the events progress(1), progress(2), … makes, and
// finally the answer's body as the last event. Without an offer the answer is one plain
// response, however late. Thread-safe.
class LongAnswer {
 public:
  struct Stream {
    std::vector<std::pair<std::string, std::string>> headers;  // the head's, beyond the standard
    // The JSON text of the n-th event while the answer is still out; null: no events.
    std::function<std::string(std::uint64_t n)> progress;
  };
  void offer(Stream stream) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }
  // Headers every head gets as well (a route layer's, e.g. CORS); applied when taken.
  void add_header(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    extra_.emplace_back(std::move(name), std::move(value));
  }
  // The offer, once: nullopt when the route made none.
  std::optional<Stream> take() {
    std::lock_guard lock(mutex_);
    if (!stream_) return std::nullopt;
    Stream out = std::move(*stream_);
    stream_.reset();
    for (auto& header : extra_) out.headers.push_back(std::move(header));
    extra_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<Stream> stream_;
  std::vector<std::pair<std::string, std::string>> extra_;
};

struct HttpRequest {
  std::string method;                               // as sent, e.g. "POST"
  std::string target;                               // path and query
  std::string host;                                 // the Host header, not yet normalised
  std::string cookie;                               // the Cookie header, empty when absent
  std::string authorization;                        // the Authorization header, empty when absent
  std::string mcp_session_id;                       // the Mcp-Session-Id header, empty when absent
  std::optional<std::string> mcp_protocol_version;  // the MCP-Protocol-Version header
  std::optional<std::string> mcp_method;            // the Mcp-Method header
  std::optional<std::string> mcp_name;              // the Mcp-Name header
  std::string content_type;                         // empty when absent
  std::optional<std::string> accept;                // every Accept header, joined by ", "
  std::optional<std::string> origin;                // the Origin header
  std::size_t host_headers = 1;                     // how many Host headers came
  // The server name the client asked for in the TLS handshake (SNI); nullopt without one.
  std::optional<std::string> tls_server_name;
  std::string body;
  // The client's address, decided by the connection (a load balancer's PROXY header would
  // name it). Every per-address rule keys on this text.
  std::string client;
  TimePoint received{};  // when the body was read
  std::string username;  // the endpoint's user name; set by handle_request for endpoint routes
  // Set by the connection while it waits for the answer; may be null (nobody watches).
  std::shared_ptr<Abandonment> abandonment;
  // Set by the connection when it can stream a late answer; may be null.
  std::shared_ptr<LongAnswer> long_answer;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the standard ones
  bool close = false;                                        // end the connection afterwards
  // When the device's answer frame was read (the timing report); zero when no device answered.
  TimePoint device_answered{};
  // The rest of the body while it still arrives (body is its start); null: body is whole. Such
  // a response is written as it comes, without a length (chunked).
  std::shared_ptr<BodyStream::Reader> rest{};

  HttpResponse& set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The value of a header set above; empty when absent.
  std::string_view header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// Called exactly once with the answer to a request, from any thread.
using Respond = std::function<void(HttpResponse)>;

}  // namespace corvane::relay

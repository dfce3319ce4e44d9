#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// A stand-in relay over real TLS on 127.0.0.1, running on its own thread: registration at
// POST /auth/register and one WebSocket session at a time at /ws. Everything the client sends is
// recorded; every frame kind can be sent. Thread-safe.
class FixtureRelay {
 public:
  enum class Cert {
    Valid,      // server.pem of the certificate directory (localhost, 127.0.0.1)
    WrongHost,  // signed by the test CA for another name only
    UnknownCa,  // signed by a CA that no client trusts
    Expired,    // signed by the test CA, expired yesterday
  };

  struct Options {
    // Empty: the process's shared directory (process_cert_dir(), which sets SSL_CERT_FILE).
    std::filesystem::path cert_dir;
    Cert cert = Cert::Valid;
    std::uint16_t port = 0;
    std::string username = "testuser";
    std::string token = "tok+/=en";
    std::string plan = "free";
    // The capabilities header of the upgrade answer; empty: none is sent.
    std::string capabilities;
    // Called with each event line ("CONNECTED /ws?token=...", "RECV ...", ...) on the relay's
    // thread, in order.
    std::function<void(const std::string&)> on_event;
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
  };

  FixtureRelay();
  explicit FixtureRelay(Options options);
  ~FixtureRelay();
  FixtureRelay(const FixtureRelay&) = delete;
  FixtureRelay& operator=(const FixtureRelay&) = delete;

  // False when the certificates could not be made or the port could not be bound.
  bool ok() const;
  std::uint16_t port() const;
  // "localhost:<port>"
  std::string host() const;

  // The current WebSocket session (ignored without one). Frames leave in call order.
  void send_text(std::string text);
  void send_binary(std::string data);
  void ping(std::string payload);
  void close();  // a Close frame (normal closure), then the closing handshake
  void drop();   // the TCP connection closed without TLS or WebSocket closing

  // Later handshakes and registrations are answered with this HTTP status; accept() undoes it.
  void refuse(int status);
  void accept();

  // What later connections are held at, for ever (until the client gives up): the TLS
  // handshake (nothing is sent after the TCP accept), the upgrade (the request is read and never
  // answered), or, once the WebSocket is open, every read (the relay stops reading what the
  // client sends, so a large enough answer stalls).
  enum class Stall { None, TlsHandshake, Upgrade, Reads };
  void stall(Stall what);
  // Starts a text frame on the current session that announces 256 payload bytes and sends 16.
  void send_unfinished_frame();

  // Registration answers: this status and body instead of the default 200 and JSON object.
  void set_register_answer(int status, std::string body, std::string retry_after = {});
  // Registrations are read and then never answered (the connection stays open).
  void set_register_silent(bool silent);

  std::vector<std::string> events() const;
  std::vector<std::string> received_texts() const;
  std::vector<Request> handshakes() const;
  std::vector<Request> registrations() const;
  // Close codes of the Close frames received from clients; 0 for a frame without status code.
  std::vector<int> close_codes() const;
  std::size_t count(const std::string& prefix) const;

  // Waits until pred(events) holds; false after the timeout.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Waits until at least n events start with prefix.
  bool wait_count(const std::string& prefix, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Handles one command line of the executable ("send <text>", "binary <text>", "ping <p>",
  // "close", "drop", "refuse <status>", "accept", "stall tls|upgrade|reads|none",
  // "unfinished"). False for an unknown command.
  bool command(const std::string& line);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "relay/auth/oauth_routes.h"

namespace corvane::relay {

// Whether the relay may fetch from this address: false for loopback, private (RFC 1918,
// unique-local), link-local, carrier-grade NAT, unspecified, multicast, broadcast and
// reserved addresses, also when written as IPv4-mapped IPv6. The relay sits inside its
// operator's network: a client_id URL must not make it reach a machine there.
bool is_public_address(const boost::asio::ip::address& address);

// Client ID metadata documents over HTTPS. The host is resolved once and only the addresses
// that pass the filter are connected to, so a name that resolves to a public address for a
// check and a private one for the connection (DNS rebinding) cannot get through. The peer's
// certificate must be valid for the host (the system's trust store). One GET, no redirects
// followed, 200 only, the body capped; the whole fetch has one deadline. Usable documents are
// kept for a while (refusals for less), so a client signing in again costs no fetch.
//
// Thread-safety: fetch may be called from any thread; done runs on one of the io_context's
// threads.
class HttpsClientDocuments final : public ClientDocuments {
 public:
  struct Options {
    std::chrono::milliseconds timeout{5000};
    std::size_t max_bytes = std::size_t{16} * 1024;
    std::chrono::seconds keep{10 * 60};
    std::chrono::seconds keep_refusal{30};
    std::size_t max_cached = 512;
    // Development and tests only: private and loopback addresses are fetched from too.
    bool allow_private_addresses = false;
    // PEM of a further CA to trust (tests); the system's store is always trusted.
    std::string extra_ca_pem;
  };

  HttpsClientDocuments(boost::asio::io_context& io, Options options);

  void fetch(std::string url, std::function<void(Result<ClientMetadata>)> done) override;

 private:
  struct Cached {
    Result<ClientMetadata> result;
    std::chrono::steady_clock::time_point until;
  };
  void remember(const std::string& url, const Result<ClientMetadata>& result);

  boost::asio::io_context& io_;
  Options options_;
  boost::asio::ssl::context tls_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

}  // namespace corvane::relay

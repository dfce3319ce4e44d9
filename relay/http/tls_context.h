#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "relay/http/dev_ca.h"

namespace corvane::relay {

struct TlsOptions {
  std::string host;                                          // the relay's host name, normalised
  std::optional<std::filesystem::path> cert_file, key_file;  // a certificate for host and *.host
  std::optional<std::filesystem::path> dev_ca_dir;           // or a local CA for *.localhost
};

// The relay's server-side TLS context. With a certificate file every name gets that
// certificate; with the development CA a leaf is issued per server name (SNI) for the relay's
// host and for each name may_issue accepts, because clients refuse a wildcard under localhost.
class TlsContext {
 public:
  // may_issue is called during handshakes, from any io thread.
  static Result<std::unique_ptr<TlsContext>> create(
      TlsOptions options, std::function<bool(const std::string& name)> may_issue);
  ~TlsContext();

  boost::asio::ssl::context& context() { return context_; }

  // Reads the certificate chain and key files again (SIGHUP after a renewal). Handshakes from
  // then on present the new pair; established sessions keep theirs. A pair that cannot be read,
  // or whose key does not match, is refused and the previous one stays. Any thread.
  Status reload();
  // The development CA's certificate file, when one is used.
  std::optional<std::filesystem::path> ca_cert_path() const;

 private:
  TlsContext(TlsOptions options, std::function<bool(const std::string&)> may_issue);
  Status load();
  static int cert_callback(SSL* ssl, void* arg);

  TlsOptions options_;
  std::function<bool(const std::string&)> may_issue_;
  boost::asio::ssl::context context_;
  // Issues and caches leaves for the handshakes of every io thread (safe from any thread).
  std::unique_ptr<DevCa> dev_ca_;

  // The pair from the last successful reload; until one, the context's own pair serves.
  struct CertPair;
  std::mutex pair_mutex_;
  std::shared_ptr<const CertPair> reloaded_;
};

}  // namespace corvane::relay

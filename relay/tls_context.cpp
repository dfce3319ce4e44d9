#include "relay/tls_context.h"

#include <openssl/ssl.h>

#include "relay/text_util.h"

namespace corvane::relay {

namespace ssl = boost::asio::ssl;

TlsContext::TlsContext(TlsOptions options, std::function<bool(const std::string&)> may_issue)
    : options_(std::move(options)),
      may_issue_(std::move(may_issue)),
      context_(ssl::context::tls_server) {}

TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::create(
    TlsOptions options, std::function<bool(const std::string&)> may_issue) {
  std::unique_ptr<TlsContext> tls(new TlsContext(std::move(options), std::move(may_issue)));
  if (auto loaded = tls->load(); !loaded) return make_error(loaded.error());
  return tls;
}

std::optional<std::filesystem::path> TlsContext::ca_cert_path() const {
  if (!dev_ca_) return std::nullopt;
  return dev_ca_->cert_path();
}

int TlsContext::cert_callback(SSL* ssl_handle, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  const char* sni = SSL_get_servername(ssl_handle, TLSEXT_NAMETYPE_host_name);
  if (sni == nullptr) return 1;
  std::string name = normalize_host(sni);
  // The relay's own host keeps the default leaf; other names need may_issue (a registered
  // endpoint), checked before the CA lock.
  if (name == self->options_.host || !self->may_issue_(name)) return 1;
  std::lock_guard lock(self->ca_mutex_);
  auto leaf = self->dev_ca_->leaf_for(name);
  if (!leaf) return 1;
  SSL_use_cert_and_key(ssl_handle, leaf.value()->cert.get(), leaf.value()->key.get(), nullptr, 1);
  return 1;
}

Status TlsContext::load() {
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  boost::system::error_code ec;
  if (options_.cert_file) {
    context_.use_certificate_chain_file(options_.cert_file->string(), ec);
    if (ec)
      return make_error("cannot load the certificate " + options_.cert_file->string() + ": " +
                        ec.message());
    context_.use_private_key_file(options_.key_file->string(), ssl::context::pem, ec);
    if (ec)
      return make_error("cannot load the key " + options_.key_file->string() + ": " + ec.message());
    return Ok{};
  }
  auto ca = DevCa::open(*options_.dev_ca_dir);
  if (!ca) return make_error(ca.error());
  dev_ca_ = std::move(ca.value());
  auto leaf = dev_ca_->leaf_for(options_.host);
  if (!leaf) return make_error(leaf.error());
  if (SSL_CTX_use_certificate(context_.native_handle(), leaf.value()->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context_.native_handle(), leaf.value()->key.get()) != 1) {
    return make_error("cannot use the development certificate");
  }
  SSL_CTX_set_cert_cb(context_.native_handle(), &TlsContext::cert_callback, this);
  return Ok{};
}

}  // namespace corvane::relay

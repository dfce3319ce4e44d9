#include "relay/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "relay/text_util.h"

namespace corvane::relay {

namespace ssl = boost::asio::ssl;

struct TlsContext::CertPair {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  CertPair() = default;
  CertPair(const CertPair&) = delete;
  CertPair& operator=(const CertPair&) = delete;
  ~CertPair() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// An encrypted key is refused rather than asked for on a terminal the service does not have.
int no_password(char*, int, int, void*) { return 0; }

}  // namespace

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
  if (!self->dev_ca_) {
    std::shared_ptr<const CertPair> pair;
    {
      std::lock_guard lock(self->pair_mutex_);
      pair = self->reloaded_;
    }
    if (pair) SSL_use_cert_and_key(ssl_handle, pair->leaf, pair->key, pair->chain, 1);
    return 1;
  }
  const char* sni = SSL_get_servername(ssl_handle, TLSEXT_NAMETYPE_host_name);
  if (sni == nullptr) return 1;
  std::string name = normalize_host(sni);
  // The relay's own host keeps the default leaf; other names need may_issue (a registered
  // endpoint).
  if (name == self->options_.host || !self->may_issue_(name)) return 1;
  // The connection takes its own references: a leaf renewed meanwhile stays valid for it.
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
    SSL_CTX_set_cert_cb(context_.native_handle(), &TlsContext::cert_callback, this);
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

Status TlsContext::reload() {
  // The development CA's leaves are issued here and never expire underneath a running relay.
  if (!options_.cert_file) return Ok{};
  auto pair = std::make_shared<CertPair>();
  const std::string cert_name = options_.cert_file->string();
  const std::string key_name = options_.key_file->string();
  ERR_clear_error();
  if (FILE* f = std::fopen(cert_name.c_str(), "re")) {
    pair->leaf = PEM_read_X509(f, nullptr, no_password, nullptr);
    pair->chain = sk_X509_new_null();
    while (pair->leaf && pair->chain) {
      X509* extra = PEM_read_X509(f, nullptr, no_password, nullptr);
      if (extra == nullptr) break;
      sk_X509_push(pair->chain, extra);
    }
    (void)std::fclose(f);  // read-only: nothing is lost if closing fails
  }
  if (pair->leaf == nullptr) {
    return make_error("cannot load the certificate " + cert_name + ": " + openssl_error());
  }
  ERR_clear_error();  // the end of the chain reads as an error
  if (FILE* f = std::fopen(key_name.c_str(), "re")) {
    pair->key = PEM_read_PrivateKey(f, nullptr, no_password, nullptr);
    (void)std::fclose(f);
  }
  if (pair->key == nullptr) {
    return make_error("cannot load the key " + key_name + ": " + openssl_error());
  }
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    return make_error("the key " + key_name + " does not match the certificate " + cert_name);
  }
  std::lock_guard lock(pair_mutex_);
  reloaded_ = std::move(pair);
  return Ok{};
}

}  // namespace corvane::relay

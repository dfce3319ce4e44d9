#include "relay/http/dev_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "common/private_file.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr long kCaDays = 3650;
constexpr long kLeafDays = 90;

std::string openssl_error(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + buf;
}

PkeyPtr new_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool set_serial(X509* cert) {
  auto bytes = random_bytes(16);
  if (!bytes) return false;
  (*bytes)[0] = static_cast<char>((*bytes)[0] & 0x7f);  // positive
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

X509Ptr make_cert(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer,
                  EVP_PKEY* issuer_key, long days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_serial(cert.get())) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);
  X509* issuer_cert = issuer ? issuer : cert.get();
  bool ok = true;
  if (issuer == nullptr) {
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), issuer_cert, NID_name_constraints, "critical,permitted;DNS:localhost");
  } else {
    std::string san = "DNS:" + common_name;
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always") &&
         add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san.c_str());
  }
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

template <typename WriteFn>
Result<std::string> pem_text(WriteFn write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return make_error(openssl_error("cannot allocate"));
  if (!write(bio)) {
    BIO_free(bio);
    return make_error(openssl_error("cannot write PEM"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

Result<std::unique_ptr<DevCa>> DevCa::open(const std::filesystem::path& dir) {
  if (auto made = make_private_directories(dir); !made) return make_error(made.error());
  auto ca = std::make_unique<DevCa>();
  ca->cert_path_ = dir / "ca.pem";
  std::filesystem::path key_path = dir / "ca.key";
  std::error_code ec;
  bool have_cert = std::filesystem::exists(ca->cert_path_, ec);
  bool have_key = std::filesystem::exists(key_path, ec);
  if (have_cert && have_key) {
    FILE* f = std::fopen(ca->cert_path_.c_str(), "rb");
    if (f) {
      ca->cert_.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
      static_cast<void>(std::fclose(f));
    }
    f = std::fopen(key_path.c_str(), "rb");
    if (f) {
      ca->key_.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      static_cast<void>(std::fclose(f));
    }
    if (!ca->cert_ || !ca->key_ || X509_check_private_key(ca->cert_.get(), ca->key_.get()) != 1) {
      return make_error(openssl_error("cannot load the development CA in " + dir.string()));
    }
    ca->leaf_key_ = new_key();
    if (!ca->leaf_key_) return make_error(openssl_error("cannot create a key"));
    return ca;
  }
  if (have_cert || have_key) {
    return make_error("the development CA in " + dir.string() +
                      " is incomplete; remove ca.pem and ca.key to create a new one");
  }
  ca->key_ = new_key();
  ca->leaf_key_ = new_key();
  if (!ca->key_ || !ca->leaf_key_) return make_error(openssl_error("cannot create a key"));
  ca->cert_ =
      make_cert("Corvane relay development CA", ca->key_.get(), nullptr, ca->key_.get(), kCaDays);
  if (!ca->cert_) return make_error(openssl_error("cannot create the development CA"));
  auto key_pem = pem_text([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, ca->key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  auto cert_pem = pem_text([&](BIO* b) { return PEM_write_bio_X509(b, ca->cert_.get()) == 1; });
  if (!key_pem) return make_error(key_pem.error());
  if (!cert_pem) return make_error(cert_pem.error());
  // Key first: a certificate without its key is reported above instead of being half-used.
  if (auto w = write_private_file(key_path, *key_pem); !w) return make_error(w.error());
  if (auto w = write_private_file(ca->cert_path_, *cert_pem); !w) return make_error(w.error());
  return ca;
}

Result<std::shared_ptr<const LeafCert>> DevCa::leaf_for(const std::string& name) {
  const std::time_t now = std::time(nullptr);
  const auto fresh = [now](const std::shared_ptr<const LeafCert>& leaf) {
    return leaf && leaf->not_after - now > std::time_t{24} * 3600;
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = leaves_.find(name); it != leaves_.end() && fresh(it->second)) return it->second;
  }
  // Signed outside the lock: the CA's key and the leaf key are only read here, which OpenSSL
  // allows from several threads at once.
  auto leaf = std::make_shared<LeafCert>();
  if (EVP_PKEY_up_ref(leaf_key_.get()) != 1) return make_error(openssl_error("cannot use a key"));
  leaf->key.reset(leaf_key_.get());
  leaf->cert = make_cert(name, leaf->key.get(), cert_.get(), key_.get(), kLeafDays);
  if (!leaf->cert) return make_error(openssl_error("cannot issue a certificate"));
  leaf->not_after = now + kLeafDays * 24 * 3600;
  std::lock_guard lock(mutex_);
  auto& slot = leaves_[name];
  if (!fresh(slot)) slot = std::move(leaf);
  return slot;
}

}  // namespace corvane::relay

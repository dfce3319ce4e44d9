#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

namespace corvane::testing {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

KeyPtr read_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::atomic<long> next_serial{1};

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long from_seconds,
                 long until_seconds) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(::time(nullptr)) * 1000 + next_serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until_seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

constexpr long kDay = 24 * 60 * 60;

}  // namespace

PemPair make_test_ca(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return {};
  CertPtr cert = new_cert(key.get(), common_name, -kDay, 3650 * kDay);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  return {cert_pem(cert.get()), key_pem(key.get())};
}

PemPair make_server_cert(const PemPair& ca, const LeafSpec& spec) {
  KeyPtr ca_key = read_key(ca.key);
  CertPtr ca_cert = read_cert(ca.cert);
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!ca_key || !ca_cert || !key) return {};
  CertPtr cert = spec.expired ? new_cert(key.get(), "localhost", -2 * kDay, -kDay)
                              : new_cert(key.get(), "localhost", -kDay, 365 * kDay);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string alt;
  for (const auto& name : spec.alt_names) alt += (alt.empty() ? "" : ",") + name;
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt);
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return {};
  return {cert_pem(cert.get()), key_pem(key.get())};
}

namespace {

bool write_all(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

bool ensure_cert_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const char* names[] = {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"};
  bool complete = true;
  for (const char* name : names) complete = complete && fs::exists(dir / name);
  if (complete) return true;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const PemPair ca = make_test_ca("Corvane Test CA");
  const PemPair server = make_server_cert(ca, {});
  if (ca.cert.empty() || server.cert.empty()) return false;
  return write_all(dir / "ca.pem", ca.cert) && write_all(dir / "ca-key.pem", ca.key) &&
         write_all(dir / "server.pem", server.cert) &&
         write_all(dir / "server-key.pem", server.key);
}

const std::filesystem::path& process_cert_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    const std::filesystem::path path = pattern;
    ensure_cert_dir(path);
    ::setenv("SSL_CERT_FILE", (path / "ca.pem").c_str(), 1);
    return path;
  }();
  return dir;
}

}  // namespace corvane::testing

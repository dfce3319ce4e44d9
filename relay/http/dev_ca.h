#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace corvane::relay {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct LeafCert {
  X509Ptr cert;
  PkeyPtr key;  // the CA's one leaf key
  std::time_t not_after = 0;
};

// A certificate authority for one machine. It is created once in its directory (0700; keys
// 0600) and name-constrained to the DNS subtree "localhost", so that even a leaked key cannot
// vouch for any real site. Leaf certificates (one per exact name: clients refuse a wildcard
// under localhost) are issued on demand and kept in memory; all of them carry one key, made
// when the CA is opened, so a new name costs a signature and no key generation.
//
// Thread-safety: leaf_for may be called from any thread (every io thread's handshakes). The
// cache is locked only to look a name up and to store a leaf, never while one is signed, so
// handshakes to new names do not wait for each other.
class DevCa {
 public:
  static Result<std::unique_ptr<DevCa>> open(const std::filesystem::path& dir);

  // The leaf for name, issued now if none is cached or the cached one is about to expire.
  // Two threads that issue the same name at once both get the one stored first.
  Result<std::shared_ptr<const LeafCert>> leaf_for(const std::string& name);

  const std::filesystem::path& cert_path() const { return cert_path_; }

 private:
  std::filesystem::path cert_path_;
  X509Ptr cert_;
  PkeyPtr key_;
  PkeyPtr leaf_key_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const LeafCert>> leaves_;  // mutex_
};

}  // namespace corvane::relay

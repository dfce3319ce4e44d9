#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// PEM texts of one key pair and its certificate.
struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed test CA (P-256, valid for ten years).
PemPair make_test_ca(const std::string& common_name);

struct LeafSpec {
  // subjectAltName entries, e.g. "DNS:localhost", "IP:127.0.0.1".
  std::vector<std::string> alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  // Valid from two days ago until yesterday.
  bool expired = false;
};

// A server certificate signed by ca. Empty texts on failure.
PemPair make_server_cert(const PemPair& ca, const LeafSpec& spec);

// The four files of a fixture relay's certificate directory (ca.pem, ca-key.pem, server.pem,
// server-key.pem), created when any is missing and reused otherwise. Returns false on failure.
bool ensure_cert_dir(const std::filesystem::path& dir);

// The CA and server certificate shared by every fixture relay of this test process: created
// once in a temporary directory, whose ca.pem is exported as SSL_CERT_FILE before any TLS
// context exists. Call from the main thread before starting a runtime.
const std::filesystem::path& process_cert_dir();

}  // namespace corvane::testing

#include "relay/http/dev_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace corvane::relay {
namespace {

// The CA certificate as clients get it: from the file the relay writes for them to trust.
X509Ptr trusted_ca(const DevCa& ca) {
  std::FILE* file = std::fopen(ca.cert_path().c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509Ptr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  (void)std::fclose(file);
  return cert;
}

// Verifies leaf against the CA alone, as a client that trusts only the dev CA would.
bool verifies(X509* ca, X509* leaf, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(RelayDevCa, IssuesLeavesForLocalhostNamesOnly) {
  corvane::testing::TempHome home;
  auto dir = home.path() / "ca";
  auto ca = DevCa::open(dir);
  ASSERT_TRUE(ca.ok()) << ca.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const X509Ptr trusted = trusted_ca(**ca);
  ASSERT_NE(trusted, nullptr);
  auto leaf = (*ca)->leaf_for("abcdefghijklmnop.localhost");
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(verifies(trusted.get(), leaf.value()->cert.get(), "abcdefghijklmnop.localhost"));
  EXPECT_FALSE(verifies(trusted.get(), leaf.value()->cert.get(), "other.localhost"));
  auto again = (*ca)->leaf_for("abcdefghijklmnop.localhost");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), leaf.value()) << "cached";

  // The name constraint makes any certificate for a real site worthless.
  auto outside = (*ca)->leaf_for("example.org");
  ASSERT_TRUE(outside.ok());
  EXPECT_FALSE(verifies(trusted.get(), outside.value()->cert.get(), "example.org"));
}

TEST(RelayDevCa, IsCreatedOnceAndReused) {
  corvane::testing::TempHome home;
  auto dir = home.path() / "ca";
  auto first = DevCa::open(dir);
  ASSERT_TRUE(first.ok());
  const X509Ptr trusted = trusted_ca(**first);
  ASSERT_NE(trusted, nullptr);
  auto second = DevCa::open(dir);
  ASSERT_TRUE(second.ok());
  const X509Ptr reopened = trusted_ca(**second);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(X509_cmp(trusted.get(), reopened.get()), 0) << "the file clients trust is kept";
  // The second one signs with the first one's key: what clients already trust still holds.
  auto leaf = (*second)->leaf_for("localhost");
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(verifies(trusted.get(), leaf.value()->cert.get(), "localhost"));
  std::filesystem::remove(dir / "ca.key");
  EXPECT_FALSE(DevCa::open(dir).ok()) << "an incomplete CA is not silently replaced";
}

// Every io thread's handshakes ask for leaves at once: each new name is issued (in parallel, not
// one after another under a lock), every leaf verifies for its own name, all carry the CA's one
// leaf key, and a name asked for by many at once ends up with one leaf.
TEST(RelayDevCa, IssuesLeavesForManyNewNamesInParallel) {
  corvane::testing::TempHome home;
  auto ca = DevCa::open(home.path() / "ca");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const X509Ptr trusted = trusted_ca(**ca);
  ASSERT_NE(trusted, nullptr);
  constexpr int kThreads = 32;
  std::vector<std::shared_ptr<const LeafCert>> leaves(kThreads);
  std::vector<std::shared_ptr<const LeafCert>> repeats(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      const std::string name = "n" + std::to_string(i) + ".localhost";
      if (auto leaf = (*ca)->leaf_for(name); leaf.ok()) leaves[i] = leaf.value();
      // One name from every thread at once.
      if (auto shared = (*ca)->leaf_for("shared.localhost"); shared.ok()) {
        repeats[i] = shared.value();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(leaves[i], nullptr);
    const std::string name = "n" + std::to_string(i) + ".localhost";
    EXPECT_TRUE(verifies(trusted.get(), leaves[i]->cert.get(), name));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaves[i]->cert.get()),
                          X509_get0_pubkey(leaves[0]->cert.get())),
              1)
        << "one leaf key";
    EXPECT_EQ(X509_check_private_key(leaves[i]->cert.get(), leaves[i]->key.get()), 1);
  }
  auto stored = (*ca)->leaf_for("shared.localhost");
  ASSERT_TRUE(stored.ok());
  for (const auto& repeat : repeats) EXPECT_EQ(repeat, stored.value()) << "one leaf per name";
}

}  // namespace
}  // namespace corvane::relay

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "relay/storage/device_registry.h"
#include "relay/storage/store.h"
#include "relay/storage/tool_lists.h"

struct sqlite3;

namespace corvane::relay {

// The schema version this build writes; older databases are migrated forward on open, newer
// ones are refused.
inline constexpr int kStoreSchemaVersion = 2;

// The registrations in an SQLite database (WAL): one row per registration, token hashes indexed,
// the device's last tools/list result beside it.
//
// Threads: lookups may be called from any thread at once and answer from memory, never from the
// disk (the tool lists stay on disk, read on the writer thread when asked). Every write runs on the
// store's own writer thread, which batches what is waiting into one transaction; register_device's
// done is called on that thread after the commit is durable (synchronous=FULL), so a device is
// never told a token the next start would not know. Other processes (`corvane-relay revoke`) may
// change the file while the store is open; the writer thread notices their commits within
// poll_interval and applies revocations.
class SqliteRegistry final : public DeviceRegistry {
 public:
  struct Options {
    std::chrono::milliseconds poll_interval{1000};
    // Called on the writer thread, after the registration is gone from memory, for each user
    // revoked by another process. The callback must not call back into the store's writes
    // synchronously waiting for them.
    std::function<void(const std::string& username)> on_revoked;
  };

  // Opens (or creates) the database at path, creating its directory 0700 and the file 0600.
  // A devices.json beside it that was never imported is imported in the same transaction as
  // the schema and then renamed devices.json.imported. A file that cannot be read, is not a
  // database, fails its integrity check or has a newer schema is an error: starting empty
  // would lose every registration.
  static Result<std::unique_ptr<SqliteRegistry>> open(const std::filesystem::path& path,
                                                      Options options);
  ~SqliteRegistry() override;
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  // Registers a new device with a fresh user name and token; done is called exactly once, on
  // the writer thread, after the commit (or with the error text when it cannot be stored).
  void register_device(std::string device_id,
                       std::function<void(Result<NewRegistration>)> done) override;

  std::optional<Registration> find_by_token(std::string_view token) const override;
  std::optional<Registration> find_by_username(std::string_view username) const override;
  std::size_t size() const override;

  // The result member of the device's last tools/list answer, as JSON text, written on the
  // next batch (not waited for: losing the latest list in a crash only serves an older one).
  // Only its digest stays in memory; a list over ToolLists::kMaxListBytes is not stored.
  void remember_tools(std::string_view username, std::string result_json) override;
  // Read on the writer thread, after every write queued before it; done is called there.
  void last_tools(std::string_view username, FoundTools done) override;

  // Calls done on the writer thread once every write queued before it is committed and commits
  // of other processes are applied. For tests and orderly shutdown.
  void flush(std::function<void()> done);

  const std::filesystem::path& path() const { return path_; }

  // on_revoked is not called any more once this returns (it waits for a call in progress).
  // For an owner that is about to destroy what the callback reaches.
  void stop_notifications() override;

 private:
  struct Job;
  SqliteRegistry(std::filesystem::path path, Options options, sqlite3* db);
  void writer_loop();
  void checkpoint_loop();
  // A registration made in a batch: the row inserted (or why not) and the device's token.
  struct Made {
    Job* job;
    Result<Registration> registration;
    std::string token;
  };
  void run_batch(std::deque<Job>& jobs);
  // The batch's transaction begun, with the sync it needs: the failure text, or empty.
  std::string begin_batch(bool durable);
  Made insert_new(Job& job, std::unordered_set<std::string>& batch_names);
  // After the commit, or the rollback when failure is set: the new registrations become
  // visible and every job is answered.
  void answer_batch(std::deque<Job>& jobs, std::vector<Made>& made, const std::string& failure);
  // The lists the batch's readers asked for, read after its commit.
  void answer_reads(std::deque<Job>& jobs);
  void apply_external_changes();
  void enqueue(Job job);

  std::filesystem::path path_;
  Options options_;
  sqlite3* db_;  // used by the writer thread only once it runs

  mutable std::shared_mutex data_mutex_;
  std::unordered_map<std::string, Registration> by_username_;
  std::unordered_map<std::string, std::string> username_by_hash_;
  ToolLists tool_lists_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;

  std::mutex notify_mutex_;  // held while on_revoked runs
  bool notify_ = true;

  std::int64_t data_version_ = 0;     // writer thread
  std::int64_t last_revocation_ = 0;  // writer thread
  bool synced_commits_ = true;        // writer thread: PRAGMA synchronous is FULL
  std::thread writer_;
  sqlite3* checkpoint_db_ = nullptr;  // the checkpointer thread's own connection
  std::condition_variable checkpoint_cv_;
  std::thread checkpointer_;
};

// Removes the registration of username from the database at path: its token stops working,
// and a relay running on the same file ends the device's session when it notices (within its
// poll interval). Errors when there is no such user.
Status revoke_user(const std::filesystem::path& path, std::string_view username);

// Copies the database at path to dest (SQLite's online backup: a running relay keeps writing).
// dest must not exist; it is created 0600.
Status backup_database(const std::filesystem::path& path, const std::filesystem::path& dest);

}  // namespace corvane::relay

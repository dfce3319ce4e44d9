#include "relay/storage/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "common/json.h"
#include "relay/ops/log.h"
#include "relay/tests/registry_calls.h"
#include "relay/text_util.h"
#include "support/temp_home.h"

namespace corvane::relay {
namespace {

using corvane::testing::read_file_bytes;
using corvane::testing::TempHome;
using corvane::testing::write_file_bytes;

NewRegistration register_one(SqliteRegistry& store, std::string device_id = "device") {
  std::promise<Result<NewRegistration>> done;
  auto answer = done.get_future();
  store.register_device(std::move(device_id),
                        [&](Result<NewRegistration> r) { done.set_value(std::move(r)); });
  auto r = answer.get();
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : NewRegistration{};
}

void flush(SqliteRegistry& store) {
  std::promise<void> done;
  store.flush([&] { done.set_value(); });
  done.get_future().wait();
}

std::unique_ptr<SqliteRegistry> open_ok(const std::filesystem::path& path,
                                        SqliteRegistry::Options options = {}) {
  auto store = SqliteRegistry::open(path, std::move(options));
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() ? std::move(*store) : nullptr;
}

// A second connection, as another process would have: what is on disk, not in the store's memory.
std::vector<std::string> column_on_disk(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void exec_raw(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(SqliteRegistry, ARegistrationIsOnDiskWhenAnsweredAndSurvivesARestart) {
  TempHome home;
  auto path = home.path() / "a" / "b" / "devices.db";
  std::vector<NewRegistration> made;
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
      made.push_back(register_one(*store, "device-" + std::to_string(i)));
      // Durable before the answer: another connection sees the row at once.
      auto names = column_on_disk(path, "SELECT username FROM devices");
      EXPECT_EQ(names.size(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_EQ(made[0].plan, "free");
    store->remember_tools(made[1].username, R"({"tools":[]})");
    store->remember_tools("nobody", R"({"tools":[1]})");
    EXPECT_EQ(stored_tools(*store, made[1].username), R"({"tools":[]})");
    EXPECT_EQ(stored_tools(*store, "nobody"), std::nullopt);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto hashes = column_on_disk(path, "SELECT token_sha256 FROM devices");
  for (const auto& r : made) {
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), sha256_hex(r.token)), hashes.end());
    EXPECT_EQ(std::find(hashes.begin(), hashes.end(), r.token), hashes.end());
  }

  auto again = open_ok(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto found = again->find_by_token(made[i].token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->username, made[i].username);
    EXPECT_EQ(found->device_id, "device-" + std::to_string(i));
    EXPECT_EQ(found->token_sha256, sha256_hex(made[i].token));
  }
  EXPECT_FALSE(again->find_by_token("not-a-token"));
  EXPECT_EQ(stored_tools(*again, made[1].username), R"({"tools":[]})");
}

TEST(SqliteRegistry, ToolListsAreReadFromTheDiskWhenAskedNotLoadedAtStart) {
  TempHome home;
  auto path = home.path() / "devices.db";
  std::string username;
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    username = register_one(*store).username;
    store->remember_tools(username, "[1]");
    flush(*store);
  }
  auto again = open_ok(path);
  ASSERT_TRUE(again);
  // Changed behind the open store's back: a copy held since the start would still say [1].
  exec_raw(path, "UPDATE tool_lists SET result = '[2]'");
  EXPECT_EQ(stored_tools(*again, username), "[2]");
  exec_raw(path, "DELETE FROM tool_lists");
  EXPECT_EQ(stored_tools(*again, username), std::nullopt);
  // The store knows nothing of the list it did not write: the device's next list is stored.
  again->remember_tools(username, "[1]");
  EXPECT_EQ(stored_tools(*again, username), "[1]");
}

TEST(SqliteRegistry, AToolListOverTheCapIsRefusedWithALogLineAndTheDeviceStaysRegistered) {
  TempHome home;
  auto path = home.path() / "devices.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  auto made = register_one(*store);
  const std::string at_cap = "\"" + std::string(ToolLists::kMaxListBytes - 2, 'a') + "\"";
  store->remember_tools(made.username, at_cap);
  EXPECT_EQ(stored_tools(*store, made.username), at_cap);

  ::testing::internal::CaptureStderr();
  store->remember_tools(made.username,
                        "\"" + std::string(ToolLists::kMaxListBytes - 1, 'a') + "\"");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with("corvane-relay: device " + device_tag(made.username) +
                            ": its tool list (1048577 bytes) is larger than the 1048576 bytes "
                            "kept for when it is offline; it is not stored\n"))
      << log;
  // The older list is not served as if it were the device's tools now.
  EXPECT_EQ(stored_tools(*store, made.username), std::nullopt);
  EXPECT_TRUE(store->find_by_token(made.token));
  EXPECT_TRUE(column_on_disk(path, "SELECT username FROM tool_lists").empty());
  // A smaller list again is stored again.
  store->remember_tools(made.username, "[3]");
  EXPECT_EQ(stored_tools(*store, made.username), "[3]");
}

TEST(SqliteRegistry, ImportsDevicesJsonOnceAndRenamesIt) {
  TempHome home;
  auto dir = home.path() / "state";
  // The file as the relay wrote it before it kept a database.
  std::vector<NewRegistration> old;
  Json devices = Json::array();
  for (int i = 0; i < 2; ++i) {
    old.push_back(NewRegistration{*random_username(), *random_token(), "free"});
    devices.push_back(Json{{"username", old.back().username},
                           {"token_sha256", sha256_hex(old.back().token)},
                           {"plan", "free"},
                           {"device_id", "old-" + std::to_string(i)},
                           {"created", "2026-01-01T00:00:00+00:00"}});
  }
  std::filesystem::create_directories(dir);
  write_file_bytes(dir / "devices.json",
                   dump_pretty(Json{{"version", 1}, {"devices", std::move(devices)}}) + "\n");
  std::string json_text = read_file_bytes(dir / "devices.json");
  {
    auto store = open_ok(dir / "devices.db");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 2u);
    for (const auto& r : old) EXPECT_EQ(store->find_by_token(r.token)->username, r.username);
    EXPECT_EQ(store->find_by_username(old[1].username)->device_id, "old-1");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));
  EXPECT_EQ(read_file_bytes(dir / "devices.json.imported"), json_text);

  // The file comes back (a rename lost in a crash, an operator's copy): it is not imported
  // again, so a user revoked since stays revoked.
  ASSERT_TRUE(revoke_user(dir / "devices.db", old[0].username).ok());
  write_file_bytes(dir / "devices.json", json_text);
  auto store = open_ok(dir / "devices.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_FALSE(store->find_by_token(old[0].token));
}

TEST(SqliteRegistry, AnUnreadableDevicesJsonStopsTheStart) {
  TempHome home;
  write_file_bytes(home.path() / "devices.json", "{\"devices\": [");
  auto store = SqliteRegistry::open(home.path() / "devices.db", {});
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().find("cannot import"), std::string::npos) << store.error();
  EXPECT_TRUE(std::filesystem::exists(home.path() / "devices.json"));
  EXPECT_TRUE(column_on_disk(home.path() / "devices.db", "SELECT name FROM sqlite_master").empty());
}

TEST(SqliteRegistry, MigratesAVersionOneDatabase) {
  TempHome home;
  auto path = home.path() / "devices.db";
  exec_raw(path,
           "CREATE TABLE devices (username TEXT PRIMARY KEY, token_sha256 TEXT NOT NULL,"
           " plan TEXT NOT NULL, device_id TEXT NOT NULL, created TEXT NOT NULL);"
           "CREATE UNIQUE INDEX devices_by_token ON devices(token_sha256);"
           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO devices VALUES('aaaabbbbccccdddd', '" +
               sha256_hex("tok") +
               "', 'free', 'dev-1', '2026-01-01T00:00:00+00:00');"
               "PRAGMA user_version=1;");
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->find_by_token("tok"));
  EXPECT_EQ(store->find_by_token("tok")->username, "aaaabbbbccccdddd");
  store->remember_tools("aaaabbbbccccdddd", "{}");
  auto fresh = register_one(*store);
  flush(*store);
  EXPECT_EQ(column_on_disk(path, "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(column_on_disk(path, "SELECT result FROM tool_lists"), std::vector<std::string>{"{}"});
  EXPECT_EQ(column_on_disk(path, "SELECT count(*) FROM devices"), std::vector<std::string>{"2"});
  EXPECT_TRUE(store->find_by_token(fresh.token));
}

TEST(SqliteRegistry, ADatabaseThatCannotBeReadStopsTheStart) {
  TempHome home;
  // A database with enough rows to span many pages, to cut in half below.
  auto good = home.path() / "good.db";
  {
    auto store = open_ok(good);
    ASSERT_TRUE(store);
    for (int i = 0; i < 200; ++i) {
      store->register_device(std::string(200, 'x'), [](Result<NewRegistration>) {});
    }
    flush(*store);
  }
  std::string whole = read_file_bytes(good);
  ASSERT_GT(whole.size(), 8192u);
  std::string damaged = whole;
  for (std::size_t i = 4096; i < damaged.size(); i += 7) damaged[i] = '\x5a';

  struct Case {
    const char* name;
    std::string bytes;  // empty: made by sql
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"garbage", std::string(5000, 'g'), nullptr, "file is not a database"},
      {"json", "{\"version\": 1, \"devices\": []}\n", nullptr,
       "is the registration file of an earlier corvane-relay: name a database beside it"},
      {"half", whole.substr(0, whole.size() / 2), nullptr, ""},
      {"damaged pages", damaged, nullptr, ""},
      {"newer schema", "", "CREATE TABLE t(x); PRAGMA user_version=99;",
       "was written by a newer corvane-relay (schema 99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = home.path() / (std::string(c.name) + ".db");
    if (c.sql) {
      exec_raw(path, c.sql);
    } else {
      write_file_bytes(path, c.bytes);
    }
    std::string before = read_file_bytes(path);
    auto store = SqliteRegistry::open(path, {});
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find(path.string()), std::string::npos) << store.error();
    EXPECT_NE(store.error().find(c.expected), std::string::npos) << store.error();
    EXPECT_TRUE(read_file_bytes(path) == before) << "the file was changed";
  }
}

TEST(SqliteRegistry, ConcurrentRegistrationsToolListsAndRevocations) {
  TempHome home;
  auto path = home.path() / "devices.db";
  std::mutex revoked_mutex;
  std::set<std::string> revoked;
  SqliteRegistry::Options options;
  options.poll_interval = std::chrono::milliseconds(1);
  options.on_revoked = [&](const std::string& user) {
    std::lock_guard lock(revoked_mutex);
    revoked.insert(user);
  };
  auto store = open_ok(path, options);
  ASSERT_TRUE(store);
  std::vector<NewRegistration> victims;
  for (int i = 0; i < 20; ++i) victims.push_back(register_one(*store));

  constexpr int kThreads = 8, kEach = 40;
  std::mutex made_mutex;
  std::vector<NewRegistration> made;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::future<void>> waits;
      for (int i = 0; i < kEach; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        waits.push_back(done->get_future());
        store->register_device("t" + std::to_string(t), [&, done](Result<NewRegistration> r) {
          {
            std::lock_guard lock(made_mutex);
            if (r) {
              made.push_back(*r);
            } else {
              errors.push_back(r.error());
            }
          }
          done->set_value();
        });
        store->remember_tools(victims[i % victims.size()].username, std::to_string(i));
      }
      for (auto& w : waits) w.wait();
    });
  }
  // Another process revokes while the relay writes.
  for (const auto& v : victims) {
    auto status = revoke_user(path, v.username);
    EXPECT_TRUE(status.ok()) << status.error();
  }
  for (auto& t : threads) t.join();
  flush(*store);

  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(made.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> names;
  for (const auto& r : made) {
    names.insert(r.username);
    EXPECT_TRUE(store->find_by_token(r.token));
  }
  EXPECT_EQ(names.size(), made.size());
  {
    std::lock_guard lock(revoked_mutex);
    EXPECT_EQ(revoked.size(), victims.size());
  }
  for (const auto& v : victims) {
    EXPECT_FALSE(store->find_by_token(v.token));
    EXPECT_EQ(stored_tools(*store, v.username), std::nullopt);
  }
  store.reset();
  auto again = open_ok(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), made.size());
  EXPECT_EQ(column_on_disk(path, "SELECT count(*) FROM tool_lists"), std::vector<std::string>{"0"});
}

TEST(SqliteRegistry, RevokeEndsTheUserOnARunningAndAStoppedRelay) {
  TempHome home;
  auto path = home.path() / "devices.db";
  std::promise<std::string> noticed;
  SqliteRegistry::Options options;
  options.poll_interval = std::chrono::milliseconds(5);
  options.on_revoked = [&](const std::string& user) { noticed.set_value(user); };
  NewRegistration running, stopped, kept;
  {
    auto store = open_ok(path, options);
    ASSERT_TRUE(store);
    running = register_one(*store);
    stopped = register_one(*store);
    kept = register_one(*store);
    ASSERT_TRUE(revoke_user(path, running.username).ok());
    EXPECT_EQ(noticed.get_future().get(), running.username);
    EXPECT_FALSE(store->find_by_token(running.token));
    EXPECT_FALSE(store->find_by_username(running.username));
  }
  ASSERT_TRUE(revoke_user(path, stopped.username).ok());
  auto status = revoke_user(path, stopped.username);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no device is registered as " + stopped.username);
  EXPECT_EQ(revoke_user(home.path() / "none.db", "x").error(),
            "no registration database at " + (home.path() / "none.db").string());

  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_FALSE(store->find_by_token(stopped.token));
  EXPECT_TRUE(store->find_by_token(kept.token));
}

TEST(SqliteRegistry, BackupCopiesARunningDatabase) {
  TempHome home;
  auto path = home.path() / "devices.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  std::vector<NewRegistration> made;
  for (int i = 0; i < 5; ++i) made.push_back(register_one(*store));
  store->remember_tools(made[0].username, "[1]");
  flush(*store);

  auto copy = home.path() / "backup";
  std::filesystem::create_directories(copy);
  copy /= "copy.db";
  auto status = backup_database(path, copy);
  ASSERT_TRUE(status.ok()) << status.error();
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  register_one(*store);  // the original goes on

  auto restored = open_ok(copy);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->size(), 5u);
  for (const auto& r : made) EXPECT_TRUE(restored->find_by_token(r.token));
  EXPECT_EQ(stored_tools(*restored, made[0].username), "[1]");

  auto again = backup_database(path, copy);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "cannot create " + copy.string() + ": File exists (os error 17)");
}

}  // namespace
}  // namespace corvane::relay

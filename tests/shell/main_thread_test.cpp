#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk_app_handle.h"
#include "shell/main_thread.h"
#include "shell/tray.h"

namespace corvane::shell {
namespace {

// Runs the default main context on this thread until done() or a generous limit.
template <typename Done>
void iterate_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  ASSERT_TRUE(done());
}

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, TasksFromManyThreadsRunOnTheLoopThreadInEachThreadsOrder) {
  drain();
  constexpr int kThreads = 4;
  constexpr int kTasks = 200;
  const auto loop_thread = std::this_thread::get_id();
  std::map<int, std::vector<int>> seen;  // touched on the loop thread only
  std::atomic<int> off_thread{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        run_on_main_thread([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  iterate_until([&] { return ran.load() == kThreads * kTasks; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(off_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(MainThread, ATaskPostedFromTheLoopThreadRunsLaterNotInline) {
  drain();
  bool ran = false;
  run_on_main_thread([&] { ran = true; });
  EXPECT_FALSE(ran);
  iterate_until([&] { return ran; });
}

TEST(MainThread, ClosuresAreFreedWhenTheyRun) {
  drain();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  run_on_main_thread([token = std::move(token)] {});
  EXPECT_FALSE(watch.expired());
  drain();
  EXPECT_TRUE(watch.expired());
}

TEST(GtkAppHandle, TooltipIsAppliedOnTheLoopThreadBeforeDoneInCallOrder) {
  drain();
  Tray tray(nullptr);
  GtkAppHandle handle;
  handle.attach(nullptr, &tray);
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> applied_when_done;
  std::atomic<int> done_count{0};
  std::thread worker([&] {
    for (const char* text :
         {"Corvane — Connecting…", "Corvane — Connected", "Corvane — Disconnected"}) {
      std::promise<void> applied;
      handle.set_tray_tooltip(text, [&] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        applied_when_done.push_back(tray.tooltip());
        ++done_count;
        applied.set_value();
      });
      applied.get_future().wait();  // as the core's status report waits
    }
  });
  iterate_until([&] { return done_count.load() == 3; });
  worker.join();
  EXPECT_EQ(applied_when_done,
            (std::vector<std::string>{"Corvane — Connecting…", "Corvane — Connected",
                                      "Corvane — Disconnected"}));
  handle.close();
}

TEST(GtkAppHandle, CloseAnswersWaitingTooltipsSoNoThreadWaitsForAStoppedLoop) {
  drain();
  Tray tray(nullptr);
  GtkAppHandle handle;
  handle.attach(nullptr, &tray);
  std::promise<void> queued;
  std::promise<void> answered;
  std::thread worker([&] {
    handle.set_tray_tooltip("Corvane — Connected", [&] { answered.set_value(); });
    queued.set_value();
  });
  queued.get_future().wait();
  worker.join();
  // The loop never ran the hand-off; closing must still answer.
  handle.close();
  EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The queued hand-off now finds nothing to do and does not answer twice.
  drain();
  EXPECT_EQ(tray.tooltip(), "");

  // After close: answered at once on the calling thread, nothing queued.
  bool immediate = false;
  handle.set_tray_tooltip("x", [&] { immediate = true; });
  EXPECT_TRUE(immediate);
  handle.emit_event("connection-status", Json("connected"));
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

}  // namespace
}  // namespace corvane::shell

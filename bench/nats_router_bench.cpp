// What the NATS hop adds to a request: the same echoing device behind a LocalRouter and behind
// two NatsRouters (one node takes the client's request, the other holds the device), on a
// nats-server the caller runs:
//
//   nats-server -a 127.0.0.1 -p 4222 &
//   nats_router_bench nats://127.0.0.1:4222 [requests] [in flight]
//
// Prints per-request latency (sequential: median and p99) and requests/s with requests in
// flight, for both, then the time and peak memory of one 100 MiB answer across the hop.
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/cluster/nats_client.h"
#include "relay/cluster/nats_router.h"
#include "relay/mcp/json_scan.h"

using namespace corvane;
using namespace corvane::relay;

namespace {

// A device that answers every request at once, from its own thread (as a session's reader
// would), with an answer of answer_size bytes of result text.
class EchoLink : public DeviceLink {
 public:
  EchoLink(RequestRouter& router, std::size_t answer_size)
      : router_(router), answer_size_(answer_size), thread_([this] { run(); }) {}
  ~EchoLink() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  void send_text(std::string frame) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    ready_.notify_all();
  }
  void close() override {}

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !frames_.empty(); });
      if (stop_) return;
      std::string frame = std::move(frames_.front());
      frames_.pop_front();
      lock.unlock();
      auto id_begin = frame.find("\"id\":") + 5;
      auto id_end = frame.find_first_not_of("0123456789", id_begin);
      std::string answer = R"({"jsonrpc":"2.0","id":)" + frame.substr(id_begin, id_end - id_begin) +
                           R"(,"result":{"text":")";
      answer.append(answer_size_, 'a');
      answer += "\"}}";
      auto scanned = scan_device_answer(answer);
      router_.on_device_answer("bench", this, std::move(answer), *scanned);
      lock.lock();
    }
  }

  RequestRouter& router_;
  std::size_t answer_size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  bool stop_ = false;
  std::thread thread_;
};

ClientRequest request(int n) {
  Json message = {{"jsonrpc", "2.0"}, {"id", n}, {"method", "tools/list"}};
  return ClientRequest{message, std::to_string(n)};
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median_ms;
  double p99_ms;
  double per_second;
};

Figures measure(RequestRouter& router, int requests, int in_flight) {
  std::vector<Duration> latencies;
  for (int n = 0; n < requests; ++n) {
    std::promise<void> done;
    TimePoint start = Clock::now();
    router.submit("bench", "s", request(n), start, [&](RouterReply) { done.set_value(); });
    done.get_future().wait();
    latencies.push_back(Clock::now() - start);
  }
  std::sort(latencies.begin(), latencies.end());
  Figures f{ms(latencies[latencies.size() / 2]), ms(latencies[latencies.size() * 99 / 100]), 0};

  std::mutex mutex;
  std::condition_variable changed;
  int outstanding = 0;
  int answered = 0;
  TimePoint start = Clock::now();
  for (int n = 0; n < requests; ++n) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return outstanding < in_flight; });
      ++outstanding;
    }
    router.submit("bench", "s", request(n), Clock::now(), [&](RouterReply) {
      std::lock_guard lock(mutex);
      --outstanding;
      ++answered;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return answered == requests; });
  f.per_second = requests / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nats_router_bench NATS-URL [requests] [in flight]\n");
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int in_flight = argc > 3 ? std::atoi(argv[3]) : 64;
  auto settings = cluster::parse_nats_urls(argv[1]);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 2;
  }
  auto a_client = cluster::NatsClient::connect(*settings);
  auto b_client = cluster::NatsClient::connect(*settings);
  if (!a_client || !b_client) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  LocalRouter::Options local_options;
  local_options.max_queued_per_device = 1u << 20;
  {
    LocalRouter local(local_options);
    auto link = std::make_shared<EchoLink>(local, 16);
    local.attach("bench", link);
    Figures f = measure(local, requests, in_flight);
    std::printf("LocalRouter:  median %.3f ms  p99 %.3f ms  %.0f requests/s (%d in flight)\n",
                f.median_ms, f.p99_ms, f.per_second, in_flight);
    local.detach("bench", link.get());
  }
  cluster::NatsRouter::Options options;
  options.local = local_options;
  options.owners.replicas = 1;  // one server
  auto a = cluster::NatsRouter::create(**a_client, options);
  auto b = cluster::NatsRouter::create(**b_client, options);
  if (!a || !b) {
    std::fprintf(stderr, "cannot start the routers\n");
    return 1;
  }
  {
    auto link = std::make_shared<EchoLink>(**b, 16);
    (*b)->attach("bench", link);
    (*b)->settle(std::chrono::seconds(5));
    Figures f = measure(**a, requests, in_flight);
    std::printf("NatsRouter:   median %.3f ms  p99 %.3f ms  %.0f requests/s (%d in flight)\n",
                f.median_ms, f.p99_ms, f.per_second, in_flight);
    (*b)->detach("bench", link.get());
  }
  {
    const std::size_t size = 100u << 20;
    auto link = std::make_shared<EchoLink>(**b, size);
    (*b)->attach("bench", link);
    (*b)->settle(std::chrono::seconds(5));
    long before = peak_kib();
    std::promise<std::size_t> done;
    TimePoint start = Clock::now();
    (*a)->submit("bench", "s", request(1), start,
                 [&](RouterReply reply) { done.set_value(reply.text.size()); });
    std::size_t got = done.get_future().get();
    std::printf("100 MiB answer: %zu bytes in %.0f ms; peak RSS %ld MiB (before: %ld MiB)\n", got,
                ms(Clock::now() - start), peak_kib() / 1024, before / 1024);
    (*b)->detach("bench", link.get());
  }
  return 0;
}

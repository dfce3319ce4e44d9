// corvane-relay: registration, device sessions and MCP endpoints for Corvane agents.
#include <systemd/sd-daemon.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/home_directory.h"
#include "relay/cluster/nats_client.h"
#include "relay/ops/log.h"
#include "relay/ops/options.h"
#include "relay/server.h"
#include "relay/storage/sqlite_store.h"

namespace {

std::filesystem::path default_data() {
  // Read once at start-up, before any other thread exists.
  const char* xdg = std::getenv("XDG_DATA_HOME");  // NOLINT(concurrency-mt-unsafe)
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    base = corvane::home_directory().value_or(".") / ".local" / "share";
  }
  return base / "corvane-relay" / "devices.db";
}

enum class Ending { stopped, renew };

// One run of the server on its own io context, until a signal stops it or its NATS connection
// was given up and a new one is ready (Ending::renew, the connection in nats).
Ending serve_once(corvane::relay::ServerOptions& options, bool first,
                  std::unique_ptr<corvane::relay::cluster::NatsClient>& nats, int& code) {
  // Several threads run it (--threads): no concurrency hint.
  boost::asio::io_context io;
  // Caught from here on: a SIGTERM that comes as soon as the listening line is out still
  // stops the relay in order.
  boost::asio::signal_set stops(io, SIGINT, SIGTERM);
  boost::asio::signal_set reloads(io, SIGHUP);
  std::atomic<bool> renew{false};
  corvane::relay::Server::NatsRenewal renewal;
  renewal.client = std::move(nats);
  // From the server's link watch thread: the io threads end, and the node starts over.
  renewal.ready = [&io, &renew] {
    renew = true;
    io.stop();
  };
  auto server = corvane::relay::Server::create(io, options, std::move(renewal));
  if (!server) {
    corvane::relay::log_line(server.error());
    code = 1;
    return Ending::stopped;
  }
  (*server)->start();
  if (options.nats) {
    corvane::relay::log_line("cluster node, NATS " +
                             corvane::relay::cluster::redacted_urls(*options.nats));
  }
  corvane::relay::log_line(first ? "started" : "started over");
  // The metrics line comes first: whoever waits for the listening line has both then.
  if (options.metrics) {
    std::cout << "corvane-relay metrics on " << options.metrics_address << ":"
              << (*server)->metrics_port() << "\n";
  }
  std::cout << "corvane-relay listening on " << options.listen_address << ":" << (*server)->port();
  if (auto ca = (*server)->ca_cert_path()) std::cout << " (development CA " << ca->string() << ")";
  std::cout << std::endl;
  // Without a service manager (NOTIFY_SOCKET unset) these do nothing.
  if (first) sd_notify(0, "READY=1");

  // The first signal drains the relay (bounded by --drain-timeout), a second one stops it at
  // once.
  std::atomic<bool> stopping{false};
  auto stop_now = [&] {
    if (stopping.exchange(true)) return;
    corvane::relay::log_line("stopping");
    (*server)->stop();
    io.stop();
  };
  stops.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    sd_notify(0, "STOPPING=1");
    (*server)->drain(stop_now);
    stops.async_wait([&](const boost::system::error_code& again, int) {
      if (!again) stop_now();
    });
  });
  std::function<void()> wait_reload = [&] {
    reloads.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      sd_notify(0, "RELOADING=1");
      auto reloaded = (*server)->reload_certificate();
      if (reloaded) {
        corvane::relay::log_line("certificate reloaded");
      } else {
        corvane::relay::log_line("certificate not reloaded, the previous one stays: " +
                                 reloaded.error());
      }
      sd_notify(0, "READY=1");
      wait_reload();
    });
  };
  wait_reload();
  io.run();
  if (!renew) return Ending::stopped;
  (*server)->stop();
  nats = (*server)->take_renewed_nats();
  // The next run listens where this one did, a port picked at random included.
  options.listen_port = (*server)->port();
  if (options.metrics) options.metrics_port = (*server)->metrics_port();
  return Ending::renew;
}

int serve(corvane::relay::ServerOptions options) {
  std::unique_ptr<corvane::relay::cluster::NatsClient> nats;
  int code = 0;
  bool first = true;
  for (;;) {
    Ending ending = serve_once(options, first, nats, code);
    if (ending == Ending::stopped && (first || code == 0)) return code;
    if (ending == Ending::stopped) {
      // A node starting over whose cluster is not usable yet (its buckets unreachable, say)
      // keeps trying, as its connection did: an exit here would need a restart by hand.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      code = 0;
      continue;
    }
    first = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using corvane::relay::RelayCommand;
  auto command = corvane::relay::parse_relay_command(argc, argv, default_data());
  if (!command) {
    std::cerr << "corvane-relay: " << command.error();
    if (command.error().back() != '\n') std::cerr << "\n";
    return 2;
  }
  corvane::relay::hide_nats_password(argc, argv, command->server);
  switch (command->kind) {
    case RelayCommand::Kind::kHelp:
      std::cout << command->help;
      return 0;
    case RelayCommand::Kind::kRevoke: {
      auto revoked = command->server.nats
                         ? corvane::relay::revoke_cluster_user(command->server, command->user)
                         : corvane::relay::revoke_user(command->server.data, command->user);
      if (!revoked) {
        std::cerr << "corvane-relay: " << revoked.error() << "\n";
        return 1;
      }
      std::cout << "revoked; a running relay ends the device's session within a second\n";
      return 0;
    }
    case RelayCommand::Kind::kBackup: {
      auto copied = corvane::relay::backup_database(command->server.data, command->backup_to);
      if (!copied) {
        std::cerr << "corvane-relay: " << copied.error() << "\n";
        return 1;
      }
      std::cout << "backed up to " << command->backup_to.string() << "\n";
      return 0;
    }
    case RelayCommand::Kind::kServe:
      break;
  }
  corvane::relay::init_log();
  int code = serve(command->server);
  corvane::relay::log_line("stopped");
  // libnats frees what its own threads hold only when told to.
  if (command->server.nats) corvane::relay::cluster::release_nats_library(std::chrono::seconds(2));
  return code;
}

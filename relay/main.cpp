// corvane-relay: registration, device sessions and MCP endpoints for Corvane agents.
#include <systemd/sd-daemon.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "common/home_directory.h"
#include "relay/cluster/nats_client.h"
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

int serve(const corvane::relay::ServerOptions& options) {
  // Several threads run it (--threads): no concurrency hint.
  boost::asio::io_context io;
  auto server = corvane::relay::Server::create(io, options);
  if (!server) {
    std::cerr << "corvane-relay: " << server.error() << "\n";
    return 1;
  }
  (*server)->start();
  if (options.nats) {
    std::cerr << "corvane-relay: cluster node, NATS "
              << corvane::relay::cluster::redacted_urls(*options.nats) << "\n";
  }
  // The metrics line comes first: whoever waits for the listening line has both then.
  if (options.metrics) {
    std::cout << "corvane-relay metrics on " << options.metrics_address << ":"
              << (*server)->metrics_port() << "\n";
  }
  std::cout << "corvane-relay listening on " << options.listen_address << ":" << (*server)->port();
  if (auto ca = (*server)->ca_cert_path()) std::cout << " (development CA " << ca->string() << ")";
  std::cout << std::endl;
  // Without a service manager (NOTIFY_SOCKET unset) these do nothing.
  sd_notify(0, "READY=1");

  boost::asio::signal_set stops(io, SIGINT, SIGTERM);
  stops.async_wait([&](const boost::system::error_code&, int) {
    sd_notify(0, "STOPPING=1");
    (*server)->stop();
    io.stop();
  });
  boost::asio::signal_set reloads(io, SIGHUP);
  std::function<void()> wait_reload = [&] {
    reloads.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      sd_notify(0, "RELOADING=1");
      auto reloaded = (*server)->reload_certificate();
      if (reloaded) {
        std::cerr << "corvane-relay: certificate reloaded\n";
      } else {
        std::cerr << "corvane-relay: certificate not reloaded, the previous one stays: "
                  << reloaded.error() << "\n";
      }
      sd_notify(0, "READY=1");
      wait_reload();
    });
  };
  wait_reload();
  io.run();
  return 0;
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
  int code = serve(command->server);
  // libnats frees what its own threads hold only when told to.
  if (command->server.nats) corvane::relay::cluster::release_nats_library(std::chrono::seconds(2));
  return code;
}

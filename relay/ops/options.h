#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "relay/server.h"

namespace corvane::relay {

// What one run of corvane-relay is asked to do.
struct RelayCommand {
  enum class Kind { kServe, kRevoke, kBackup, kHelp };
  Kind kind = Kind::kServe;
  ServerOptions server;             // kServe; server.data also names the database otherwise
  std::string user;                 // kRevoke
  std::filesystem::path backup_to;  // kBackup
  std::string help;                 // kHelp: the text to print
};

// Parses the command line; `--config FILE` adds the same keys from a file (one `key = value`
// a line, `#` comments), where the command line wins over the file. default_data is the
// database used when neither names one. Errors carry the text for standard error.
Result<RelayCommand> parse_relay_command(int argc, const char* const* argv,
                                         const std::filesystem::path& default_data);

// Overwrites the NATS password where the command line gave it (--nats-password, a URL of
// --nats) with asterisks, so that ps and /proc/PID/cmdline no longer show it. Call it after
// parsing, before any other thread starts.
void hide_nats_password(int argc, char** argv, const ServerOptions& options);

}  // namespace corvane::relay

#pragma once

#include <string>
#include <string_view>

namespace corvane::relay {

// The running relay's log: one line per event on standard error, "corvane-relay: " and the
// text, after an RFC 3339 UTC time ("2027-01-04T16:20:00.123Z ") unless the systemd journal
// reads standard error (it stamps every line itself). Each line is one write, so lines of
// different threads never mix. Never give it a token, a user name or a Host header.
void log_line(std::string_view text);

// Reads the environment (JOURNAL_STREAM) once; call it before any other thread starts.
void init_log();

// The RFC 3339 UTC time of log lines, with milliseconds, for a count of milliseconds since
// the epoch.
std::string log_time(long long epoch_ms);

// How log lines name a device: the start of its user name's SHA-256, never the name.
std::string device_tag(std::string_view username);

}  // namespace corvane::relay

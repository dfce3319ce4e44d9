#pragma once

namespace corvane {

// TCP keep-alive (first probe after 60 s idle, then every 10 s, 3 probes) and a 90 s limit on
// unacknowledged data, on a connected socket: the only things that notice a peer that vanished
// without closing the connection (a laptop gone to sleep, a cut network) while neither side
// writes. Failures are ignored: the connection then works as before, only without the watch.
void watch_for_dead_peer(int fd);

}  // namespace corvane

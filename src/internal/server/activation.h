#pragma once

#include <string>
#include <vector>

#include "pkg/files/files.h"

namespace corvath::server {

// The listening sockets the service manager passed (systemd's protocol:
// LISTEN_PID names this process, LISTEN_FDS counts descriptors from 3 on),
// each made close-on-exec; empty when the process was not started that way
// or the sockets were meant for another process. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed in every case, so engine commands never see
// them. It changes the environment: call it before any other thread runs.
std::vector<files::Descriptor> TakeActivatedSockets();

// The socket's local address as "127.0.0.1:8080" or "[::1]:8080"; "fd N"
// when it has none that reads so.
std::string LocalAddressText(int fd);

}  // namespace corvath::server

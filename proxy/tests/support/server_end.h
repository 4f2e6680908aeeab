#pragma once

#include <sys/types.h>

namespace vexa::proxy::testing {

// Whether process `pid` holds a file of the server's end of the loopback TCP
// connection between `server_port` (the server's) and `client_port`. An end
// that its process has closed with bytes still to send is left to the kernel,
// which holds it for a while without a file.
bool HoldsServerEnd(pid_t pid, int server_port, int client_port);

}  // namespace vexa::proxy::testing

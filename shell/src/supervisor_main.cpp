// vexa-run: the run command's supervisor of the device service and the proxy,
// which the run script execs once the build is done.

#include <cstdio>

#include "supervisor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE PROXY\n", argv[0]);
    return 2;
  }
  // The service starts first and stops last: the proxy relays to it.
  return vexa::shell::Supervisor({argv[1], argv[2]}).Run();
}

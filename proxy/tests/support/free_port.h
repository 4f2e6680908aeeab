#pragma once

namespace vexa::proxy::testing {

// A TCP port on the loopback address that nothing listens on right now. The
// kernel hands out ephemeral ports in random order, so tests that run in
// parallel do not pick the same one.
int FreeTcpPort();

}  // namespace vexa::proxy::testing

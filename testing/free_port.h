#pragma once

namespace vexa::test {

// A TCP port on the loopback address that nothing listens on right now,
// chosen at random below the kernel's ephemeral range. A port from that range
// could be handed to any outgoing connection of a test running in parallel
// before the program under test binds it. Below it, only another test's pick
// could collide, so each pick is claimed for the picking process's lifetime:
// no test program of the machine is given a port another one holds.
int FreeTcpPort();

}  // namespace vexa::test

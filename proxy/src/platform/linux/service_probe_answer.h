#pragma once

#include <string>
#include <utility>

namespace vexa::proxy::platform {

// Whether the device service is running, as a ServiceProcessProbe found it.
// "Cannot tell" is an answer of its own: a process table that could not be
// read must never pass for a service that is gone.
struct ServiceProbeAnswer {
  enum class State { kRunning, kNotRunning, kCannotTell };

  static ServiceProbeAnswer Running() { return {State::kRunning, {}}; }
  static ServiceProbeAnswer NotRunning() { return {State::kNotRunning, {}}; }
  static ServiceProbeAnswer CannotTell(std::string reason) { return {State::kCannotTell, std::move(reason)}; }

  bool operator==(const ServiceProbeAnswer&) const = default;

  State state = State::kNotRunning;
  // What could not be read, and why; empty unless the state is kCannotTell.
  std::string reason;
};

}  // namespace vexa::proxy::platform

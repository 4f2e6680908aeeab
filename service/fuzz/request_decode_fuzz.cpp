// Any frame from the other program over the message queue, decoded as a
// request and, for the requests that carry data, taken apart as the service
// does, then answered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/device_types.h"
#include "proto/proto_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::service::ProtoManager converter;
  const std::string frame(reinterpret_cast<const char*>(data), size);
  vexa::service::ProtoManager::Message request;
  const int kind = converter.DecodeMessage(frame, request);
  if (kind < vexa::service::kNoRequest || kind > vexa::service::kTerminate) std::abort();

  // Only a request of its kind is taken apart, as the service dispatches
  // (a frame that fails to parse may leave a partial message behind).
  std::string uuid;
  device::Configuration config;
  int taken = 0;
  std::map<std::string, std::string> settings;
  if (kind == vexa::service::kSetProductConfig) {
    taken = converter.RequestDataToSetProductConfig(request, uuid, config);
    if (taken == 0 && config.mic_pod_count > device::Configuration::kMaxComponentCount) std::abort();
  } else if (kind == vexa::service::kSetVexaTovrenConfig) {
    if (converter.RequestDataToSettings(request, settings) != 0) std::abort();
  }

  // Every answer to a request echoes its header; it must still encode.
  std::string out;
  if (kind == vexa::service::kNoRequest) return 0;
  if (converter.GenerateSetProductConfigResponse(request, uuid, taken, out) != 0 ||
      converter.GenerateSettingsResponse(request, settings, 0, out) != 0) {
    std::abort();
  }
  return 0;
}

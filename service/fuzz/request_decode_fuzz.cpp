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

  std::string uuid;
  device::Configuration config;
  const int taken = converter.RequestDataToSetProductConfig(request, uuid, config);
  if (taken == 0 && (kind != vexa::service::kSetProductConfig ||
                     config.mic_pod_count > device::Configuration::kMaxComponentCount)) {
    std::abort();
  }
  std::map<std::string, std::string> settings;
  converter.RequestDataToSettings(request, settings);

  // Every answer echoes the request's header; it must still encode.
  std::string out;
  if (converter.GenerateSetProductConfigResponse(request, uuid, taken, out) != 0 ||
      converter.GenerateSettingsResponse(request, settings, 0, out) != 0) {
    std::abort();
  }
  return 0;
}

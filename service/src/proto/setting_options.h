#pragma once

// The user settings by the option key under which the schema carries them,
// both ways: read from a set-configuration request and reported back.

#include "platform/linux/platform_utils.h"
#include "transport.pb.h"

namespace vexa::service {

struct SettingOption {
  vexa::proto::VexaTovrenConfiguration::Option option;
  const char* name;
};

inline constexpr SettingOption kSettingOptions[] = {
    {vexa::proto::VexaTovrenConfiguration::COLLECTING_ANALYTICS, platform::kVexaConfigAnalytics},
    {vexa::proto::VexaTovrenConfiguration::EULA_ACCEPTED, platform::kVexaConfigEula},
    {vexa::proto::VexaTovrenConfiguration::ROOM_NAME, platform::kVexaConfigName},
};

}  // namespace vexa::service

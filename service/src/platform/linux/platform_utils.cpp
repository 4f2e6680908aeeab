/*
 * Hands out the service's fixed identifier and its build version.
 */
#include "platform/linux/platform_utils.h"

#include "service_version.h"

namespace vexa::service::platform {

std::string GetBundleIdentifier() { return kVexaBundleIdentifier; }

void GetAppVersion(std::string& version) { version = kServiceVersion; }

}  // namespace vexa::service::platform

#pragma once

// Where the device manager still looks for the host helpers; they are not
// Linux-specific and live in platform/.
#include "platform/platform_utils.h"

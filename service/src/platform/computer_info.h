#pragma once

#include <string>
#include <vector>

namespace machine {

// One display attached to the host.
struct DisplayInfo {
  std::string name;
  std::string resolution;
  std::string refresh_rate;
};

// Facts about the host computer, as a host-information request reports them.
struct ComputerInfo {
  std::string device_name;
  std::string manufacturer;
  std::string model;
  std::string machine_type;
  std::string os_name;
  std::string service_pack;
  std::string os_version;
  std::string os_build;
  std::string system_type;
  std::string processor;
  std::string installed_ram;
  std::vector<DisplayInfo> displays;
};

}  // namespace machine

// The project's udev rules, applied to the testbed's devices as udev applies
// them: which nodes the logged-in user is given.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/udev_devices.h"
#include "sim/sim_hid_model.h"
#include "test_models.h"
#include "umockdev_bus.h"

namespace device::testing {
namespace {

using platform::linux_backend::UdevDevices;
using platform::linux_backend::UdevPtr;

// udev's rules for the keys the project's rules use, evaluated against the
// testbed's sysfs through libudev. A key it does not know fails the test
// rather than being passed over, so that no rule passes here by being
// misread.
class UdevRules {
 public:
  explicit UdevRules(std::string const& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::string line;
    while (std::getline(file, line)) {
      if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
      rules_.push_back(ParseRule(line));
    }
  }

  // The tags the rules give the device at `syspath` when it is added.
  std::set<std::string> TagsOf(std::string const& syspath) const {
    UdevPtr<udev> context(udev_new());
    UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), syspath.c_str()));
    if (!device) throw std::runtime_error("no device " + syspath);
    std::set<std::string> tags;
    for (auto const& rule : rules_) Apply(rule, device.get(), &tags);
    return tags;
  }

 private:
  struct Key {
    std::string name, attribute, op, value;
  };

  // A rule is keys joined by commas, each NAME or NAME{attribute}, an
  // operator and a quoted value.
  static std::vector<Key> ParseRule(std::string const& line) {
    auto const fail = [&] { return std::runtime_error("not a rule: " + line); };
    std::vector<Key> rule;
    std::size_t at = 0;
    auto const skip_blanks = [&] {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    while (true) {
      skip_blanks();
      Key key;
      while (at < line.size() && (std::isupper(static_cast<unsigned char>(line[at])) || line[at] == '_')) {
        key.name += line[at++];
      }
      if (key.name.empty()) throw fail();
      if (at < line.size() && line[at] == '{') {
        std::size_t const end = line.find('}', at);
        if (end == std::string::npos) throw fail();
        key.attribute = line.substr(at + 1, end - at - 1);
        at = end + 1;
      }
      skip_blanks();
      for (char const* op : {"==", "!=", "+=", ":=", "="}) {
        if (line.compare(at, std::strlen(op), op) == 0) {
          key.op = op;
          break;
        }
      }
      if (key.op.empty()) throw fail();
      at += key.op.size();
      skip_blanks();
      std::size_t const close = at < line.size() && line[at] == '"' ? line.find('"', at + 1) : std::string::npos;
      if (close == std::string::npos) throw fail();
      key.value = line.substr(at + 1, close - at - 1);
      at = close + 1;
      rule.push_back(std::move(key));
      skip_blanks();
      if (at == line.size()) return rule;
      if (line[at++] != ',') throw fail();
    }
  }

  // A match value is a shell pattern, or several joined by '|'.
  static bool Matches(char const* text, Key const& key) {
    bool const wanted = key.op == "==";
    if (!wanted && key.op != "!=") throw std::runtime_error("not a match: " + key.name);
    if (text == nullptr) return !wanted;
    std::string value(text);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    std::stringstream patterns(key.value);
    std::string pattern;
    bool found = false;
    while (std::getline(patterns, pattern, '|')) found |= fnmatch(pattern.c_str(), value.c_str(), 0) == 0;
    return found == wanted;
  }

  static bool IsParentKey(Key const& key) {
    return key.name == "ATTRS" || key.name == "SUBSYSTEMS" || key.name == "KERNELS" || key.name == "DRIVERS";
  }

  static bool MatchesOn(udev_device* device, Key const& key) {
    if (key.name == "ATTRS") return Matches(udev_device_get_sysattr_value(device, key.attribute.c_str()), key);
    if (key.name == "SUBSYSTEMS") return Matches(udev_device_get_subsystem(device), key);
    if (key.name == "KERNELS") return Matches(udev_device_get_sysname(device), key);
    return Matches(udev_device_get_driver(device), key);
  }

  // All the parent keys of a rule must match on one device: the event's own
  // or one above it.
  static bool ParentsMatch(udev_device* device, std::vector<Key> const& keys) {
    for (udev_device* at = device; at != nullptr; at = udev_device_get_parent(at)) {
      if (std::all_of(keys.begin(), keys.end(), [&](Key const& key) { return MatchesOn(at, key); })) return true;
    }
    return false;
  }

  // The usb_id builtin: the ids of the USB device itself, or of the one
  // whose interface holds the node.
  static void ImportUsbId(udev_device* device, std::map<std::string, std::string>* env) {
    udev_device* usb = device;
    char const* type = udev_device_get_devtype(device);
    if (type == nullptr || std::string(type) != "usb_device") {
      udev_device* interface = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
      usb = interface != nullptr ? udev_device_get_parent_with_subsystem_devtype(interface, "usb", "usb_device")
                                 : nullptr;
    }
    if (usb == nullptr) return;
    for (auto [property, attribute] : {std::pair{"ID_VENDOR_ID", "idVendor"}, std::pair{"ID_MODEL_ID", "idProduct"}}) {
      if (char const* value = udev_device_get_sysattr_value(usb, attribute)) (*env)[property] = value;
    }
  }

  static void Apply(std::vector<Key> const& rule, udev_device* device, std::set<std::string>* tags) {
    std::map<std::string, std::string> env;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device)) {
      env[udev_list_entry_get_name(entry)] = udev_list_entry_get_value(entry);
    }
    std::vector<Key> parents;
    std::copy_if(rule.begin(), rule.end(), std::back_inserter(parents), IsParentKey);
    bool parents_checked = false;
    std::set<std::string> added;
    for (auto const& key : rule) {
      bool matched = true;
      if (IsParentKey(key)) {
        if (!parents_checked) matched = ParentsMatch(device, parents);
        parents_checked = true;
      } else if (key.name == "SUBSYSTEM") {
        matched = Matches(udev_device_get_subsystem(device), key);
      } else if (key.name == "KERNEL") {
        matched = Matches(udev_device_get_sysname(device), key);
      } else if (key.name == "ATTR") {
        matched = Matches(udev_device_get_sysattr_value(device, key.attribute.c_str()), key);
      } else if (key.name == "ENV") {
        auto const found = env.find(key.attribute);
        matched = Matches(found == env.end() ? nullptr : found->second.c_str(), key);
      } else if (key.name == "IMPORT" && key.attribute == "builtin" && key.value == "usb_id") {
        ImportUsbId(device, &env);
      } else if (key.name == "TAG" && key.op == "+=") {
        added.insert(key.value);
      } else {
        throw std::runtime_error("a key the evaluator does not know: " + key.name);
      }
      if (!matched) return;
    }
    tags->insert(added.begin(), added.end());
  }

  std::vector<std::vector<Key>> rules_;
};

// A full room system's hub with the audio hub, the table hub and the camera
// below it, and a keyboard plugged into the same hub.
TEST(UdevRulesTest, TheUserGetsTheProductsNodesAndNothingPluggedIntoThem) {
  UmockdevBus bus;
  std::string const root = bus.AddRootHub(3);
  std::string const hub = bus.Plug(root, 1, {kVexaVendorId, kSystemHubPidA, "System hub", 0}, nullptr);
  bus.Plug(hub, 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, std::make_shared<sim::SimHidModel>(64));
  bus.Plug(hub, 2, {0x046d, 0xc31c, "Keyboard", 0}, std::make_shared<sim::SimHidModel>(8));
  bus.Plug(hub, 3, {kVexaVendorId, kTableHubPid, "Table hub", 0},
           std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid));
  bus.Plug(hub, 4, {kVexaVendorId, kCameraPid, "Camera", 0},
           std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/false));
  UdevRules const rules(VEXA_UDEV_RULES);
  std::set<std::string> const granted = {"uaccess"};
  std::set<std::string> const none;

  std::map<uint16_t, std::set<std::string>> const usb_expected = {
      {kSystemHubPidA, none}, {kAudioHubPid, none}, {0xc31c, none}, {kTableHubPid, granted}, {kCameraPid, granted}};
  for (auto const& device : UdevDevices::ListUsbDevices()) {
    if (auto expected = usb_expected.find(*device.product_id); expected != usb_expected.end()) {
      EXPECT_EQ(rules.TagsOf(device.key), expected->second) << device.key;
    }
  }
  std::map<uint16_t, std::set<std::string>> const hidraw_expected = {{kAudioHubPid, granted}, {0xc31c, none}};
  auto const nodes = UdevDevices::ListNodes("hidraw");
  ASSERT_EQ(nodes.size(), 2u);
  for (auto const& node : nodes) {
    EXPECT_EQ(rules.TagsOf(node.syspath), hidraw_expected.at(*node.usb_device.product_id)) << node.devnode;
  }
}

}  // namespace
}  // namespace device::testing

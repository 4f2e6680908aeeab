/*
 * Exercises the registry walks of platform utils over a simulated bus: children, parents, the
 * whole enumeration, the presence look-up and the conversion of a registry entry into a
 * DeviceInfo. Each test runs on the three-level tree the fixture builds. Failures come from a
 * failing backend, from the bus's FailNext counts, or from a registry that lists each child twice.
 * Device paths are location ids written in hex, so the expected orders and strings follow from the
 * bus and port numbers.
 */
#include <gtest/gtest.h>

#include "failing_listings.h"
#include "platform/platform_utils.h"
#include "sim_fixture.h"

namespace device::testing {
namespace {

using platform::utils::EntryToDeviceInfo;
using platform::utils::EnumerateChildrenDevices;
using platform::utils::EnumerateParentDevices;
using platform::utils::EnumerateUsbDevices;
using platform::Presence;
using platform::utils::IsPresent;

// usb1
//  └─ 1-1 hub (lists one interface entry of its own)
//      ├─ 1-1.2 hub
//      │   └─ 1-1.2.3 device
//      └─ 1-1.4 device
class RegistryTest : public SimBusTest {
 protected:
  // The base SetUp must run first, because it creates the bus, installs it as the backend and adds
  // root hub 1, which every plug below hangs from.
  void SetUp() override {
    SimBusTest::SetUp();
    hub_ = PlugHub(root_, 1, /*interface_entries=*/1);
    inner_hub_ = PlugHub(hub_, 2);
    // The last spec field is the number of interface entries, so the leaf lists two and the side
    // device none.
    leaf_ = bus_->Plug(inner_hub_, 3, {0x1111, 0x0001, "Leaf", 2});
    side_ = bus_->Plug(hub_, 4, {0x1111, 0x0002, "Side", 0});
  }

  std::string hub_, inner_hub_, leaf_, side_;
};

TEST_F(RegistryTest, ChildrenComeDeepestFirstWithoutInterfaces) {
  std::vector<DeviceInfo> children;
  ASSERT_TRUE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &children));
  // Deepest first: the inner hub's subtree on port 2 comes before the side device on port 4, and
  // no interface entry appears.
  EXPECT_EQ(Paths(children), (std::vector{PathOf(leaf_), PathOf(inner_hub_), PathOf(side_)}));
  // Bus 1 with ports 1, 2 and 3 gives 0x01123000, written without the leading zero.
  EXPECT_EQ(Paths(children), (std::vector<std::string>{"0x1123000", "0x1120000", "0x1140000"}));
}

TEST_F(RegistryTest, ParentsComeRootMostFirst) {
  std::vector<DeviceInfo> parents;
  ASSERT_TRUE(EnumerateParentDevices(bus_->InfoOf(leaf_), &parents));
  EXPECT_EQ(Paths(parents), (std::vector{PathOf(root_), PathOf(hub_), PathOf(inner_hub_)}));
}

TEST_F(RegistryTest, EnumerationListsEveryDeviceAfterItsSubtree) {
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(EnumerateUsbDevices(&all));
  // Each device follows everything below it, so the root hub comes last.
  ASSERT_EQ(Paths(all), (std::vector{PathOf(leaf_), PathOf(inner_hub_), PathOf(side_), PathOf(hub_), PathOf(root_)}));
  EXPECT_EQ(all[0].vendor_id, 0x1111);
  EXPECT_EQ(all[0].product_id, 0x0001);
  EXPECT_EQ(all[0].uuid, all[0].device_path);
}

TEST_F(RegistryTest, UnpluggedDeviceIsAbsentAndItsListsUntouched) {
  DeviceInfo const inner = bus_->InfoOf(inner_hub_);
  EXPECT_EQ(IsPresent(DeviceType::kAudio, inner), Presence::kPresent);
  bus_->Unplug(inner_hub_);
  EXPECT_EQ(IsPresent(DeviceType::kAudio, inner), Presence::kAbsent);
  // The list starts with one entry so the test can see that a failed walk neither appends to it
  // nor clears it.
  std::vector<DeviceInfo> list(1);
  EXPECT_FALSE(EnumerateChildrenDevices(inner, &list));
  EXPECT_FALSE(EnumerateParentDevices(inner, &list));
  EXPECT_EQ(list.size(), 1u);
  // The location is compared ignoring case, the ids exactly.
  DeviceInfo upper = bus_->InfoOf(side_);
  // The same location with an upper-case X is still found.
  upper.device_path = "0X1140000";
  EXPECT_EQ(IsPresent(DeviceType::kAudio, upper), Presence::kPresent);
  // With the right location but another product id, the device counts as absent.
  upper.product_id = 0x0003;
  EXPECT_EQ(IsPresent(DeviceType::kAudio, upper), Presence::kAbsent);
}

// A host that cannot read its devices says neither "here" nor "gone": the
// look-up and the walks from a device say that they could not read, apart
// from a device that is not attached.
TEST_F(RegistryTest, AHostThatCannotReadTellsNeitherPresentNorAbsent) {
  // The backend starts out failing; SetFailing(false) below restores reads. The fixture's TearDown
  // uninstalls it.
  auto host = std::make_shared<FailingListings>(bus_, true);
  platform::SetUsbBackend(host);
  DeviceInfo const side = bus_->InfoOf(side_);
  DeviceInfo const inner = bus_->InfoOf(inner_hub_);
  EXPECT_EQ(IsPresent(DeviceType::kAudio, side), Presence::kUnreadable);
  std::vector<DeviceInfo> list(1);
  for (auto enumerate : {&EnumerateChildrenDevices, &EnumerateParentDevices}) {
    // The presence starts at a value the call must overwrite, so kUnreadable proves the walk set
    // it.
    Presence presence = Presence::kPresent;
    EXPECT_FALSE(enumerate(side, &list, &presence));
    EXPECT_EQ(presence, Presence::kUnreadable);
  }
  EXPECT_EQ(list.size(), 1u);

  host->SetFailing(false);
  // The presence likewise starts as unreadable, so kPresent proves the successful walk wrote it.
  Presence presence = Presence::kUnreadable;
  ASSERT_TRUE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &list, &presence));
  EXPECT_EQ(presence, Presence::kPresent);
  // Attached, but what is below it could not be read.
  bus_->FailNext(hub_, sim::SimOperation::kEnumerate, 1);
  EXPECT_FALSE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &list, &presence));
  EXPECT_EQ(presence, Presence::kUnreadable);
  bus_->Unplug(inner_hub_);
  // The inner hub is now unplugged, so the walk reports kAbsent instead of kUnreadable.
  EXPECT_FALSE(EnumerateParentDevices(inner, &list, &presence));
  EXPECT_EQ(presence, Presence::kAbsent);
}

TEST_F(RegistryTest, InjectedEnumerationFailuresFailTheWalkOrSkipTheSubtree) {
  std::vector<DeviceInfo> children;
  // A count of 1 fails only the next enumeration of the hub, so the walk after it succeeds with
  // all three devices.
  bus_->FailNext(hub_, sim::SimOperation::kEnumerate, 1);
  EXPECT_FALSE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &children));
  EXPECT_TRUE(children.empty());
  ASSERT_TRUE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &children));
  EXPECT_EQ(children.size(), 3u);

  // A device below whose own walk fails is left out with everything below it.
  children.clear();
  // When the inner hub's enumeration fails, the inner hub and the leaf below it drop out, but the
  // walk itself succeeds.
  bus_->FailNext(inner_hub_, sim::SimOperation::kEnumerate, 1);
  ASSERT_TRUE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &children));
  EXPECT_EQ(Paths(children), (std::vector{PathOf(side_)}));
}

// Hosts that show a device in two trees hand the walk the same device twice
// (interface entries aside).
class DoublingRegistry : public platform::UsbRegistry {
 public:
  explicit DoublingRegistry(platform::UsbRegistry& inner) : inner_(inner) {}
  bool ListRootHubs(std::vector<platform::UsbEntry>* out) override { return inner_.ListRootHubs(out); }
  platform::Presence FindDevice(uint16_t v, uint16_t p, uint32_t l, platform::UsbEntry* out) override {
    return inner_.FindDevice(v, p, l, out);
  }
  bool ListChildren(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
    std::vector<platform::UsbEntry> once;
    // When the wrapped registry fails, nothing is appended.
    if (!inner_.ListChildren(entry, &once)) return false;
    for (auto const& child : once) {
      out->push_back(child);
      if (child.key.find(':') != std::string::npos) continue;  // an interface entry
      // The copy names another vendor: duplicates are known by product id and
      // location alone.
      out->push_back(child);
      out->back().vendor_id = 0x9999;
    }
    return true;
  }
  bool ListParents(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
    return inner_.ListParents(entry, out);
  }

 private:
  platform::UsbRegistry& inner_;
};

class DoublingBackend : public platform::UsbBackend {
 public:
  // bus_ is declared before registry_, so it is set before registry_ takes a reference to the
  // bus's registry.
  explicit DoublingBackend(std::shared_ptr<sim::SimUsbBus> bus) : bus_(std::move(bus)), registry_(bus_->Registry()) {}
  // Walks see the doubling registry; every other call goes straight to the bus.
  platform::UsbRegistry& Registry() override { return registry_; }
  std::unique_ptr<platform::HotPlugSource> CreateHotPlugSource() override { return bus_->CreateHotPlugSource(); }
  std::vector<platform::HidDeviceEntry> ListHidDevices(uint16_t v, uint16_t p) override {
    return bus_->ListHidDevices(v, p);
  }
  std::shared_ptr<platform::HidChannel> OpenHid(platform::HidDeviceEntry const& e) override { return bus_->OpenHid(e); }
  std::shared_ptr<platform::UvcChannel> OpenUvc(uint16_t v, uint16_t p, uint32_t l) override {
    return bus_->OpenUvc(v, p, l);
  }
  std::shared_ptr<platform::BulkChannel> OpenBulk(uint16_t v, uint16_t p, uint32_t l) override {
    return bus_->OpenBulk(v, p, l);
  }

 private:
  std::shared_ptr<sim::SimUsbBus> bus_;
  DoublingRegistry registry_;
};

TEST_F(RegistryTest, ADeviceSeenTwiceIsListedOnce) {
  platform::SetUsbBackend(std::make_shared<DoublingBackend>(bus_));
  std::vector<DeviceInfo> children;
  ASSERT_TRUE(EnumerateChildrenDevices(bus_->InfoOf(hub_), &children));
  // The same three children appear as without doubling, each once.
  EXPECT_EQ(Paths(children), (std::vector{PathOf(leaf_), PathOf(inner_hub_), PathOf(side_)}));
}

TEST(RegistryRecordTest, RecordsCarryThePaddedLocationAndTheRegistryId) {
  // The fields in order are key, vendor id, product id, location id, registry id and name.
  platform::UsbEntry entry{"k", 0x1234, 0x5678, 0x1a, 77, "Name"};
  DeviceInfo info;
  ASSERT_TRUE(EntryToDeviceInfo(entry, &info));
  // A short location is padded to four hex digits, so 0x1a gives "0x001a", while 0x12345 below
  // keeps all five digits.
  EXPECT_EQ(info.device_path, "0x001a");
  EXPECT_EQ(info.uuid, "0x001a");
  EXPECT_EQ(info.registry_id, "77");
  EXPECT_EQ(info.vendor_id, 0x1234);

  entry.location_id = 0x12345;
  entry.registry_id = 0;
  ASSERT_TRUE(EntryToDeviceInfo(entry, &info));
  EXPECT_EQ(info.device_path, "0x12345");
  EXPECT_EQ(info.registry_id, "0");

  DeviceInfo untouched;
  untouched.device_path = "keep";
  // Each pass drops one of vendor, product or location; the conversion then fails and leaves the
  // earlier record as it was.
  for (auto drop : {0, 1, 2}) {
    platform::UsbEntry partial{"k", 0x1234, 0x5678, 0x1a, 1, ""};
    if (drop == 0) partial.vendor_id.reset();
    if (drop == 1) partial.product_id.reset();
    if (drop == 2) partial.location_id.reset();
    EXPECT_FALSE(EntryToDeviceInfo(partial, &untouched));
    EXPECT_EQ(untouched.device_path, "keep");
  }
}

}  // namespace
}  // namespace device::testing

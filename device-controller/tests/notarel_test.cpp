/*
 * Checks Notarel, the book of product records, by driving it directly with hand-built descriptions
 * while a virtual clock is installed for the fixture's lifetime. Each test feeds descriptions,
 * firmware offers, counts, connection changes and update events through the RecordProductInfo
 * overloads and the RecordFwu calls. It then reads the result back through GetProductRecords,
 * whose records are keyed by product kind through CreateProductKey. Records are expected to merge
 * rather than be replaced: components stay once seen, and an update's outcome, the offered
 * firmware and the expected counts survive unrelated writes.
 */
#include "managers/notarel.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/clock.h"
#include "common/virtual_clock.h"

namespace device {
namespace {

using namespace std::chrono_literals;

// Two kinds are used throughout: kRoom is judged by its package version and kCamera component by
// component, as the offer tests below show.
constexpr auto kRoom = ConferenceDeviceType::kCaldor;
constexpr auto kCamera = ConferenceDeviceType::kCaldorCamera;

// Builds a component description with default fields where only kind, identifier and version vary;
// the other arguments are the same for every component here.
SystemDeviceInfo Component(DeviceType type, const std::string& uuid, const std::string& version) {
  return SystemDeviceInfo::MakeDefaultInfo(type, 0, uuid, "name", version);
}

// Builds a connected product description whose serial is derived from the identifier, so a test
// can tell which of two descriptions a shared record holds; the room-system test later treats
// package version 1.2.0 as current.
SystemInfo Product(ConferenceDeviceType type, const std::string& uuid, std::vector<SystemDeviceInfo> devices) {
  SystemInfo info;
  info.type = type;
  info.uuid = uuid;
  info.serial_number = "SN-" + uuid;
  info.package_version = "1.2.0";
  info.connection_state = kConnected;
  info.devices = std::move(devices);
  return info;
}

class NotarelTest : public ::testing::Test {
 protected:
  // Copies the record for a kind out of the book. A missing record counts as a failure, but an
  // empty record is returned so the caller can go on checking instead of dereferencing end().
  ProductRecord Record(ConferenceDeviceType type) {
    const auto records = book_.GetProductRecords();
    const auto found = records.find(Notarel::CreateProductKey(type));
    EXPECT_NE(found, records.end());
    return found == records.end() ? ProductRecord{} : found->second;
  }

  // Looks a component up by exact, case-sensitive identifier. On a miss it records a failure and
  // returns a static empty description, so the returned reference stays valid.
  const SystemDeviceInfo& Find(const ProductRecord& record, const std::string& uuid) {
    for (const SystemDeviceInfo& component : record.system_info.devices) {
      if (component.uuid == uuid) {
        return component;
      }
    }
    ADD_FAILURE() << "no component " << uuid;
    static const SystemDeviceInfo kNone;
    return kNone;
  }

  // Members are built in this order, so the clock is installed before the book exists and the
  // book's time stamps read virtual time.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScopedClock installed_{clock_};
  Notarel book_;
};

TEST_F(NotarelTest, KeysAreDistinctAndKindZeroHasNone) {
  // Kinds 1 through 10 must give ten non-empty keys that all differ from each other; collecting
  // them in a set turns any clash into a size below 10.
  std::set<std::string> keys;
  for (int kind = 1; kind <= 10; ++kind) {
    const std::string key = Notarel::CreateProductKey(static_cast<ConferenceDeviceType>(kind));
    EXPECT_FALSE(key.empty()) << kind;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 10u);
  // Kind 0 and the first value past 10 both give the empty key.
  EXPECT_EQ(Notarel::CreateProductKey(ConferenceDeviceType::kNone), "");
  EXPECT_EQ(Notarel::CreateProductKey(static_cast<ConferenceDeviceType>(11)), "");
}

TEST_F(NotarelTest, KindZeroAndMissingRecordsChangeNothing) {
  // None of these writes opens a record: kind 0 is ignored, and a start, counts or an offer for
  // kRoom are dropped while the book holds no kRoom record.
  book_.RecordProductInfo(Product(ConferenceDeviceType::kNone, "0x0001", {}));
  book_.RecordProductInfo(ConferenceDeviceType::kNone, true);
  book_.RecordFwuStarted(ConferenceDeviceType::kNone);
  book_.RecordFwuStarted(kRoom);  // no record of this kind yet
  book_.RecordProductInfo(kRoom, Configuration{}, Configuration{});
  AvailSystemFirmwareInfo offered;
  offered.type = kRoom;
  book_.RecordProductInfo(offered);
  EXPECT_TRUE(book_.GetProductRecords().empty());
}

TEST_F(NotarelTest, NewRecordCopiesTheDescriptionAndStampsTheTime) {
  SystemInfo info = Product(kCamera, "0x1000", {Component(DeviceType::kVideo, "0x1001", "1.0.0")});
  info.update_state = kUpdateAvailable;
  // Advancing 5 s first makes the stamp differ from the clock's starting reading; the expected
  // 1'700'000'005.0 is that reading plus the 5 s, in seconds.
  clock_->Advance(5s);
  book_.RecordProductInfo(info);
  const ProductRecord record = Record(kCamera);
  EXPECT_EQ(record.system_info.uuid, "0x1000");
  EXPECT_EQ(record.system_info.update_state, kUpdateAvailable);
  EXPECT_EQ(record.system_info.devices.size(), 1u);
  EXPECT_EQ(record.last_change_time, 1'700'000'005.0);
}

TEST_F(NotarelTest, TwoProductsOfOneKindShareARecord) {
  // Keys depend on kind alone, so the second camera's description lands in the first camera's
  // record and overwrites its identifier and serial. Its single video component replaces the old
  // one instead of being added beside it.
  book_.RecordProductInfo(Product(kCamera, "0x1000", {Component(DeviceType::kVideo, "0x1001", "1.0.0")}));
  book_.RecordProductInfo(Product(kCamera, "0x2000", {Component(DeviceType::kVideo, "0x2001", "2.0.0")}));
  const ProductRecord record = Record(kCamera);
  EXPECT_EQ(book_.GetProductRecords().size(), 1u);
  EXPECT_EQ(record.system_info.uuid, "0x2000");
  EXPECT_EQ(record.system_info.serial_number, "SN-0x2000");
  ASSERT_EQ(record.system_info.devices.size(), 1u);  // matched on kind alone
  EXPECT_EQ(record.system_info.devices[0].uuid, "0x2001");
  EXPECT_EQ(record.system_info.devices[0].version, "2.0.0");
}

TEST_F(NotarelTest, ComponentsAreNeverRemovedAndCountedKindsMatchByIdentifier) {
  // The second description drops the camera, repeats one mic pod with its identifier in upper case
  // and adds another. Mic pods match by identifier ignoring case, so three entries result, not
  // four, and the stored identifier takes the new spelling that Find looks up.
  book_.RecordProductInfo(Product(kRoom, "0x1000",
                                  {Component(DeviceType::kVideo, "0x1001", "1.0.0"),
                                   Component(DeviceType::kMicPod, "0x0010", "1.0.0")}));
  // Started between the two descriptions, so the check below can show that a description does not
  // overwrite the book's own update state.
  book_.RecordFwuStarted(kRoom);
  book_.RecordProductInfo(Product(kRoom, "0x1000",
                                  {Component(DeviceType::kMicPod, "0X0010", "1.1.0"),
                                   Component(DeviceType::kMicPod, "0x0011", "1.1.0")}));
  const ProductRecord record = Record(kRoom);
  EXPECT_EQ(record.system_info.update_state, kUpdateStarted);  // the book's own state stays
  ASSERT_EQ(record.system_info.devices.size(), 3u);
  EXPECT_EQ(Find(record, "0x1001").connection_state, kDisconnected);  // the camera is gone, kept
  EXPECT_EQ(Find(record, "0X0010").version, "1.1.0");
  EXPECT_EQ(Find(record, "0X0010").connection_state, kConnected);
  EXPECT_EQ(Find(record, "0x0011").connection_state, kConnected);
}

TEST_F(NotarelTest, OfferedFirmwareSetsComponentStates) {
  // The three components start failed, updating and in the default state. The first offer names a
  // target only for video; the second adds one for the EEPROM.
  SystemDeviceInfo video = Component(DeviceType::kVideo, "0x1001", "1.0.0");
  video.update_state = kUpdateFailed;
  SystemDeviceInfo ble = Component(DeviceType::kVideoBle, "0x1002", "1.0");
  ble.update_state = kUpdating;
  SystemInfo info = Product(kCamera, "0x1000", {video, ble, Component(DeviceType::kEeprom, "0x1003", "1.0")});
  book_.RecordProductInfo(info);

  AvailSystemFirmwareInfo offered;
  offered.type = kCamera;
  offered.versions[DeviceType::kVideo] = "1.0.0";
  book_.RecordProductInfo(offered);
  ProductRecord record = Record(kCamera);
  EXPECT_EQ(Find(record, "0x1001").update_state, kUpToDate);  // equal version clears state 8
  EXPECT_EQ(Find(record, "0x1002").update_state, kUpdating);  // no target: untouched
  EXPECT_EQ(record.system_info.update_state, kUpToDate);

  offered.versions[DeviceType::kEeprom] = "2.0";
  book_.RecordProductInfo(offered);
  record = Record(kCamera);
  EXPECT_EQ(Find(record, "0x1003").update_state, kUpdateAvailable);
  EXPECT_EQ(record.system_info.update_state, kUpdateAvailable);
  // The second offer carries both targets, and the record holds the offer as given.
  EXPECT_EQ(record.available_firmware.versions.size(), 2u);
}

TEST_F(NotarelTest, RoomSystemIsJudgedByItsPackageVersion) {
  // A room system counts as up to date only when the offered package version equals its own 1.2.0.
  // Here 1.3.0 marks an update available, even though its one component matches its target.
  book_.RecordProductInfo(Product(kRoom, "0x1000", {Component(DeviceType::kVideo, "0x1001", "1.0.0")}));
  AvailSystemFirmwareInfo offered;
  offered.type = kRoom;
  offered.package_version = "1.3.0";
  offered.versions[DeviceType::kVideo] = "1.0.0";
  book_.RecordProductInfo(offered);
  EXPECT_EQ(Record(kRoom).system_info.update_state, kUpdateAvailable);
  EXPECT_EQ(Find(Record(kRoom), "0x1001").update_state, kUpToDate);

  // While an update is started, running or failed, a new offer leaves the product state alone.
  // Each pass reaches the busy state through the update calls and expects that state to survive
  // the offer.
  for (int busy : {kUpdateStarted, kUpdating, kUpdateFailed}) {
    book_.RecordFwuStarted(kRoom);
    if (busy != kUpdateStarted) {
      book_.RecordFwuProgress(kRoom, CompFirmwareUpdateState{});
    }
    if (busy == kUpdateFailed) {
      book_.RecordFwuFinished(kRoom, 10009);
    }
    book_.RecordProductInfo(offered);
    EXPECT_EQ(Record(kRoom).system_info.update_state, busy);
  }

  // Equal package versions bring it back to up to date, even with a component target of 9.0.0.
  offered.package_version = "1.2.0";
  offered.versions[DeviceType::kVideo] = "9.0.0";  // components do not count for this kind
  book_.RecordProductInfo(offered);
  EXPECT_EQ(Record(kRoom).system_info.update_state, kUpToDate);
}

TEST_F(NotarelTest, UpdateProgressAndResults) {
  // Progress names the component in upper case and still reaches 0x1001, so progress matching
  // ignores case.
  book_.RecordProductInfo(Product(kCamera, "0x1000",
                                  {Component(DeviceType::kVideo, "0x1001", "1.0.0"),
                                   Component(DeviceType::kVideoBle, "0x1002", "1.0")}));
  book_.RecordFwuStarted(kCamera);
  CompFirmwareUpdateState progress;
  progress.device_uuid = "0X1001";
  progress.device_progress = 99.5;
  book_.RecordFwuProgress(kCamera, progress);
  EXPECT_EQ(Record(kCamera).system_info.update_state, kUpdating);
  EXPECT_EQ(Find(Record(kCamera), "0x1001").update_state, kUpdating);
  // A component at 100 percent becomes up to date, and the overall progress is copied into the
  // record.
  progress.device_progress = 100;
  progress.overall_progress = 50;
  book_.RecordFwuProgress(kCamera, progress);
  EXPECT_EQ(Find(Record(kCamera), "0x1001").update_state, kUpToDate);
  EXPECT_EQ(Record(kCamera).update_progress.overall_progress, 50);

  progress.device_uuid = "0x1002";
  progress.device_progress = 10;
  book_.RecordFwuProgress(kCamera, progress);
  // A non-zero finish fails the product and the component left at 10 percent; 0x1001 stays up to
  // date because it had already reached 100.
  book_.RecordFwuFinished(kCamera, 10033);
  ProductRecord record = Record(kCamera);
  EXPECT_EQ(record.last_update_result, 10033);
  EXPECT_EQ(record.system_info.update_state, kUpdateFailed);
  EXPECT_EQ(Find(record, "0x1001").update_state, kUpToDate);
  EXPECT_EQ(Find(record, "0x1002").update_state, kUpdateFailed);

  // A new start resets the stored result to 0, and a finish with 0 then marks the unfinished
  // component up to date as well.
  book_.RecordFwuStarted(kCamera);
  EXPECT_EQ(Record(kCamera).last_update_result, 0);
  book_.RecordFwuFinished(kCamera, 0);
  record = Record(kCamera);
  EXPECT_EQ(record.system_info.update_state, kUpToDate);
  EXPECT_EQ(Find(record, "0x1002").update_state, kUpToDate);
}

TEST_F(NotarelTest, DisconnectionZeroesTheActualConfigurationOnly) {
  book_.RecordProductInfo(Product(kRoom, "0x1000", {Component(DeviceType::kAudio, "0x1001", "1.0.0")}));
  Configuration expected;
  expected.mic_pod_count = 2;
  Configuration actual = expected;
  actual.speaker_count = 1;
  book_.RecordProductInfo(kRoom, expected, actual);
  EXPECT_EQ(Record(kRoom).actual_configuration, actual);

  // Disconnecting zeroes only the actual counts: the expected counts stay, and both the product
  // and its component are marked disconnected. Reconnecting marks both connected again.
  book_.RecordProductInfo(kRoom, false);
  ProductRecord record = Record(kRoom);
  EXPECT_EQ(record.actual_configuration, Configuration{});
  EXPECT_EQ(record.expected_configuration, expected);
  EXPECT_EQ(record.system_info.connection_state, kDisconnected);
  EXPECT_EQ(Find(record, "0x1001").connection_state, kDisconnected);

  book_.RecordProductInfo(kRoom, true);
  record = Record(kRoom);
  EXPECT_EQ(record.system_info.connection_state, kConnected);
  EXPECT_EQ(Find(record, "0x1001").connection_state, kConnected);
}

// What the book learnt of an update, the offered firmware and the expected
// counts outlive every later write that is about something else.
TEST_F(NotarelTest, LaterWritesKeepTheUpdateOutcomeTheOfferAndTheExpectedCounts) {
  // Sets up each kind of lasting knowledge first: expected counts, an offer, an update run to 40
  // percent and a failed finish with 10033.
  book_.RecordProductInfo(Product(kRoom, "0x1000", {Component(DeviceType::kAudio, "0x1001", "1.0.0")}));
  Configuration expected;
  expected.mic_pod_count = 2;
  book_.RecordProductInfo(kRoom, expected, expected);
  AvailSystemFirmwareInfo offered;
  offered.type = kRoom;
  offered.package_version = "2.0.0";
  book_.RecordProductInfo(offered);
  book_.RecordFwuStarted(kRoom);
  CompFirmwareUpdateState progress;
  progress.device_uuid = "0x1001";
  progress.overall_progress = 40;
  book_.RecordFwuProgress(kRoom, progress);
  book_.RecordFwuFinished(kRoom, 10033);

  // The writes are applied in order on top of one another, so each later entry is checked against
  // a record that the earlier ones already rewrote. Only the last, new counts, is allowed to
  // change the expected configuration.
  const struct {
    const char* write;
    std::function<void()> apply;
    bool keeps_expected;
  } writes[] = {
      {"a fresh description", [&] { book_.RecordProductInfo(Product(kRoom, "0x1000", {})); }, true},
      {"the offered firmware again", [&] { book_.RecordProductInfo(offered); }, true},
      {"a disconnection", [&] { book_.RecordProductInfo(kRoom, false); }, true},
      {"a connection", [&] { book_.RecordProductInfo(kRoom, true); }, true},
      {"new counts", [&] { book_.RecordProductInfo(kRoom, Configuration{}, Configuration{}); }, false},
  };
  for (const auto& one : writes) {
    // Names the write in any failure, because every write shares the checks below.
    SCOPED_TRACE(one.write);
    one.apply();
    const ProductRecord record = Record(kRoom);
    EXPECT_EQ(record.last_update_result, 10033);
    EXPECT_EQ(record.system_info.update_state, kUpdateFailed);
    EXPECT_EQ(record.update_progress.overall_progress, 40);
    EXPECT_EQ(record.available_firmware.package_version, "2.0.0");
    if (one.keeps_expected) {
      EXPECT_EQ(record.expected_configuration, expected);
    }
  }
}

}  // namespace
}  // namespace device

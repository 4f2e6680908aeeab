/*
 * Tests the error code table: looking up a code's group, message and log link, the fallback for
 * unknown codes, and the text form of a code. One test samples lookups, including misses. Another
 * lists every row and probes just past each block of codes, so the table holds exactly these rows.
 * Info fields are preset so a test can show what a lookup overwrites.
 */
#include "common/vexa_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VexaErrorTest, LooksUpRowsAndFallsBackToUnknown) {
  struct Case {
    int code;
    bool found;
    int expected_code;
    int group;
    std::string message;
  };
  // A miss returns false but still fills the Info with the 999999 "Unknown error" row, so a caller
  // gets a printable message either way. Presetting the code to -7 shows the field is overwritten.
  // The group is stored per row, not derived from the code: 10022 sits in group 20000 and 40000 in
  // 30000.
  const Case cases[] = {
      {0, true, 0, 0, ""},
      {10006, true, 10006, 10000, "Device not found"},
      {10022, true, 10022, 20000, "Configuration Data limit reached."},
      {10041, true, 10041, 10000, "Device configuration is abnormal."},
      {20008, true, 20008, 20000, "Request version file callback not set"},
      {30001, true, 30001, 30000, "Called unimplementd method"},
      {40000, true, 40000, 30000, "Exception"},
      {999999, true, 999999, 10000, "Unknown error"},
      {12345, false, 999999, 10000, "Unknown error"},
      {-1, false, 999999, 10000, "Unknown error"},
  };
  for (const Case& c : cases) {
    vexa::error::Info info;
    info.code = -7;
    EXPECT_EQ(VexaError::GetError(c.code, &info), c.found) << c.code;
    EXPECT_EQ(info.code, c.expected_code) << c.code;
    EXPECT_EQ(info.group, c.group) << c.code;
    EXPECT_EQ(std::string(info.message), c.message) << c.code;
    EXPECT_EQ(std::string(info.log_uri), "") << c.code;
  }
}

TEST(VexaErrorTest, EveryRowHasItsGroupAndMessage) {
  struct Row {
    int code;
    int group;
    std::string message;
  };
  const Row rows[] = {
      {0, 0, ""},
      {10000, 10000, "Invalid VID"},
      {10001, 10000, "Invalid PID"},
      {10002, 10000, "Failed to open device"},
      {10003, 10000, "Device is not open"},
      {10004, 10000, "Audio device not found"},
      {10005, 10000, "Tablehub device not found"},
      {10006, 10000, "Device not found"},
      {10007, 10000, "Not Vexa device"},
      {10008, 10000, "Zero HID data size"},
      {10009, 10000, "IO control operation failed"},
      {10010, 10000, "Unsupported Extension Unit"},
      {10011, 10000, "Invalid IO operation result data"},
      {10012, 10000, "Invalid IO operation input data"},
      {10013, 10000, "Failed to get product name"},
      {10014, 10000, "Uninitialized Bulk USB interface"},
      {10015, 10000, "Failed to query Bulk USB endpoint"},
      {10016, 10000, "Failed to initialize USB Bulk"},
      {10017, 10000, "Failed to read binary image data"},
      {10018, 10000, "Failed to read image version file"},
      {10019, 10000, "Failed to query device's BLE address"},
      {10020, 10000, "Invalid firmware version"},
      {10021, 10000, "Failed to reboot after update"},
      {10022, 20000, "Configuration Data limit reached."},
      {10023, 10000, "Device is updating."},
      {10024, 10000, "There is no task to perform."},
      {10025, 10000, "System is up to date."},
      {10026, 10000, "AIT initiate get data failed."},
      {10027, 10000, "AIT image burning finalize failed."},
      {10028, 10000, "Could not find video in composite device."},
      {10029, 10000, "Could not find video ble in composite device."},
      {10030, 10000, "Could not find video eeprom in composite device."},
      {10031, 10000, "Could not parse S19 binary."},
      {10032, 10000, "Could not send S19 binary."},
      {10033, 10000, "Could not verify image."},
      {10034, 10000, "Could not read S19 image byte."},
      {10035, 10000, "Could not detect brisemo info."},
      {10036, 10000, "Could not set brisemo info."},
      {10037, 10000, "Device is not up to date after firmware update."},
      {10038, 10000, "Could not find image file."},
      {10039, 10000, "Camera hid device."},
      {10040, 10000, "Could not disable tde mode."},
      {10041, 10000, "Device configuration is abnormal."},
      {10042, 10000, "Firmware update not started: the device manager is stopping."},
      {20000, 20000, "Unsupported conference device"},
      {20001, 20000, "Failed to find parent device"},
      {20002, 20000, "Incorrect device"},
      {20003, 20000, "Failed to add usb device"},
      {20004, 20000, "Device is already existed"},
      {20005, 20000, "Multiple conference devices found"},
      {20006, 20000, "Failed to enumerate device's children"},
      {20007, 20000, "Failed to enumerate device's parents"},
      {20008, 20000, "Request version file callback not set"},
      {20009, 20000, "Request firmware payload file callback not set"},
      {20010, 20000, "One of the processes is running: communicator, lync, vexafec, vexafec2013, skype, "
       "vexaskypeplugin, zoom, zoomroom, windows camera, vantrelcamera, bluejeans, slack, "
       "WebexMeetings, MicrosoftTeams, VantrelCapture, chrome"},
      {30000, 30000, "Passed invalid pointer to method"},
      {30001, 30000, "Called unimplementd method"},
      {30002, 30000, "Invalid input data"},
      {30003, 30000, "Feature is not supported"},
      {40000, 30000, "Exception"},
      {999999, 10000, "Unknown error"},
  };
  // log_uri is empty for every row, so the check only confirms it stays empty.
  for (const Row& row : rows) {
    vexa::error::Info info;
    EXPECT_TRUE(VexaError::GetError(row.code, &info)) << row.code;
    EXPECT_EQ(info.code, row.code);
    EXPECT_EQ(info.group, row.group) << row.code;
    EXPECT_EQ(std::string(info.message), row.message) << row.code;
    EXPECT_EQ(std::string(info.log_uri), "") << row.code;
  }
  // Just past each range of codes there is no row.
  for (int code : {1, 9999, 10043, 19999, 20011, 29999, 30004, 39999, 40001, 999998, 1000000}) {
    vexa::error::Info info;
    EXPECT_FALSE(VexaError::GetError(code, &info)) << code;
  }
}

TEST(VexaErrorTest, ToStringShowsDecimalHexAndMessage) {
  // The text is the decimal code, "=0x", the lowercase hex code, a space and the message. An empty
  // message, as for 0, leaves the trailing space.
  EXPECT_EQ(vexa::error::toString(10006), "10006=0x2716 Device not found");
  EXPECT_EQ(vexa::error::toString(0), "0=0x0 ");
  // An optional prefix goes before the decimal. A code without a row gets "? unregistered code"
  // instead of the Unknown error message, and -1 shows as its 32-bit pattern ffffffff.
  EXPECT_EQ(vexa::error::toString("E", 5), "E5=0x5 ? unregistered code");
  EXPECT_EQ(vexa::error::toString(-1), "-1=0xffffffff ? unregistered code");
}

}  // namespace

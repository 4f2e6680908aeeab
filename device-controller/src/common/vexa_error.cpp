/*
 * Maps numeric error codes to their registered rows and texts. Rows holds a fixed table keyed by
 * code, and FindRow looks a code up in it. vexa::error::toString formats a code with its message,
 * and VexaError::GetError copies a row out, falling back to the row of kUnknownError. The table is
 * the only shared state and is never changed after it is built, so the pointers FindRow hands out
 * stay valid for the life of the program.
 */
#include "common/vexa_error.h"

#include <cstdint>
#include <map>

#include "common/utils.h"

namespace {

using ErrorMap = std::map<int, vexa::error::Info>;

// Built once, on first use (thread-safe), and only read afterwards, so lookups
// from any thread need no lock; first use also works from another file's static
// initialisation.
const ErrorMap& Rows() {
  // Each row repeats its key as the first value and carries its message third. The second value is
  // 10000, 20000 or 30000 for every row but code 0, and does not always match the row's own range,
  // as with 10022 and 40000. A new code needs its own row here; otherwise toString calls it
  // unregistered and GetError reports the unknown row.
  static const ErrorMap rows = {
      {0, {0, 0, "", ""}},
      {10000, {10000, 10000, "Invalid VID", ""}},
      {10001, {10001, 10000, "Invalid PID", ""}},
      {10002, {10002, 10000, "Failed to open device", ""}},
      {10003, {10003, 10000, "Device is not open", ""}},
      {10004, {10004, 10000, "Audio device not found", ""}},
      {10005, {10005, 10000, "Tablehub device not found", ""}},
      {10006, {10006, 10000, "Device not found", ""}},
      {10007, {10007, 10000, "Not Vexa device", ""}},
      {10008, {10008, 10000, "Zero HID data size", ""}},
      {10009, {10009, 10000, "IO control operation failed", ""}},
      {10010, {10010, 10000, "Unsupported Extension Unit", ""}},
      {10011, {10011, 10000, "Invalid IO operation result data", ""}},
      {10012, {10012, 10000, "Invalid IO operation input data", ""}},
      {10013, {10013, 10000, "Failed to get product name", ""}},
      {10014, {10014, 10000, "Uninitialized Bulk USB interface", ""}},
      {10015, {10015, 10000, "Failed to query Bulk USB endpoint", ""}},
      {10016, {10016, 10000, "Failed to initialize USB Bulk", ""}},
      {10017, {10017, 10000, "Failed to read binary image data", ""}},
      {10018, {10018, 10000, "Failed to read image version file", ""}},
      {10019, {10019, 10000, "Failed to query device's BLE address", ""}},
      {10020, {10020, 10000, "Invalid firmware version", ""}},
      {10021, {10021, 10000, "Failed to reboot after update", ""}},
      {10022, {10022, 20000, "Configuration Data limit reached.", ""}},
      {10023, {10023, 10000, "Device is updating.", ""}},
      {10024, {10024, 10000, "There is no task to perform.", ""}},
      {10025, {10025, 10000, "System is up to date.", ""}},
      {10026, {10026, 10000, "AIT initiate get data failed.", ""}},
      {10027, {10027, 10000, "AIT image burning finalize failed.", ""}},
      {10028, {10028, 10000, "Could not find video in composite device.", ""}},
      {10029, {10029, 10000, "Could not find video ble in composite device.", ""}},
      {10030, {10030, 10000, "Could not find video eeprom in composite device.", ""}},
      {10031, {10031, 10000, "Could not parse S19 binary.", ""}},
      {10032, {10032, 10000, "Could not send S19 binary.", ""}},
      {10033, {10033, 10000, "Could not verify image.", ""}},
      {10034, {10034, 10000, "Could not read S19 image byte.", ""}},
      {10035, {10035, 10000, "Could not detect brisemo info.", ""}},
      {10036, {10036, 10000, "Could not set brisemo info.", ""}},
      {10037, {10037, 10000, "Device is not up to date after firmware update.", ""}},
      {10038, {10038, 10000, "Could not find image file.", ""}},
      {10039, {10039, 10000, "Camera hid device.", ""}},
      {10040, {10040, 10000, "Could not disable tde mode.", ""}},
      {10041, {10041, 10000, "Device configuration is abnormal.", ""}},
      {10042, {10042, 10000, "Firmware update not started: the device manager is stopping.", ""}},
      {20000, {20000, 20000, "Unsupported conference device", ""}},
      {20001, {20001, 20000, "Failed to find parent device", ""}},
      {20002, {20002, 20000, "Incorrect device", ""}},
      {20003, {20003, 20000, "Failed to add usb device", ""}},
      {20004, {20004, 20000, "Device is already existed", ""}},
      {20005, {20005, 20000, "Multiple conference devices found", ""}},
      {20006, {20006, 20000, "Failed to enumerate device's children", ""}},
      {20007, {20007, 20000, "Failed to enumerate device's parents", ""}},
      {20008, {20008, 20000, "Request version file callback not set", ""}},
      {20009, {20009, 20000, "Request firmware payload file callback not set", ""}},
      {20010, {20010, 20000, "One of the processes is running: communicator, lync, vexafec, vexafec2013, skype, vexaskypeplugin, zoom, zoomroom, windows camera, vantrelcamera, bluejeans, slack, WebexMeetings, MicrosoftTeams, VantrelCapture, chrome", ""}},
      {30000, {30000, 30000, "Passed invalid pointer to method", ""}},
      {30001, {30001, 30000, "Called unimplementd method", ""}},
      {30002, {30002, 30000, "Invalid input data", ""}},
      {30003, {30003, 30000, "Feature is not supported", ""}},
      {40000, {40000, 30000, "Exception", ""}},
      {999999, {999999, 10000, "Unknown error", ""}},
  };
  return rows;
}

// The returned pointer refers into the static table; nullptr means the code has no row.
const vexa::error::Info* FindRow(int code) {
  const ErrorMap& rows = Rows();
  const auto found = rows.find(code);
  return found == rows.end() ? nullptr : &found->second;
}

}  // namespace

namespace vexa::error {

std::string toString(const char* prefix, int code) {
  // A null prefix counts as empty.
  std::string text = prefix == nullptr ? "" : prefix;
  text += std::to_string(code);
  text += "=0x";
  // The hexadecimal form is taken from the code's bits read as unsigned, so -1 prints "ffffffff".
  // With prefix "E", code 10004 gives "E10004=0x2714 Audio device not found".
  text += device::utils::ToLowerHex(static_cast<std::uint32_t>(code));
  // Code 0 has an empty message, so its text ends with the space: "0=0x0 ".
  if (const Info* row = FindRow(code)) {
    text += ' ';
    text += row->message;
  } else {
    // Code 5 gives "5=0x5 ? unregistered code".
    text += " ? unregistered code";
  }
  return text;
}

// The same text with no prefix.
std::string toString(int code) { return toString("", code); }

}  // namespace vexa::error

// *info is written on both paths, so callers always get a filled row; the return value alone tells
// whether the code was registered.
bool VexaError::GetError(int code, vexa::error::Info* info) {
  if (const vexa::error::Info* row = FindRow(code)) {
    *info = *row;
    return true;
  }
  *info = *FindRow(kUnknownError);
  return false;
}

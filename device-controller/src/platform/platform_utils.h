#pragma once

// The device controller's view of the host: files, and the USB bus outside an
// opened device (the attached devices, the devices below and above one of
// them, presence). The USB operations sit on the registry of the USB backend
// in use and keep no state of their own, so any thread may call them.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "platform/usb_entry.h"

namespace device::platform::utils {

// folder + "/" + name; the folder unchanged when the name is empty. No slash is
// removed: "a/" and "b" give "a//b".
std::string AddPathComponent(const std::string& folder, const std::string& name);

// Looks below `folder`, subfolders included, for a regular file called `name`
// ignoring case, and sets `*out` to AddPathComponent(folder, relative path) of
// the first one met. Each folder is walked in byte order of its entries,
// depth first, so the answer is the same on every machine. Symbolic links and
// anything that is not a regular file or a folder are passed over: the folder
// comes from a downloaded package. False, with `*out` untouched, when nothing
// matches or either argument is empty.
bool FindFileInDir(const std::string& folder, const std::string& name, std::string* out);

// Fills `out` from a registry entry: vendor id, product id, "0x" and the
// location id in lower-case hexadecimal (at least four digits) as both
// device_path and uuid, the registry id in decimal. False, with `out`
// untouched, when the entry lacks an id or its location.
bool EntryToDeviceInfo(UsbEntry const& entry, DeviceInfo* out);

// Appends every attached USB device, depth first: a device comes after
// everything below it. Adds to `unsettled` (when given) the uuids of the
// devices listed that the host has not finished setting up
// (UsbEntry::settled).
bool EnumerateUsbDevices(std::vector<DeviceInfo>* out, std::set<std::string>* unsettled = nullptr);

// Appends the devices below `device`, deepest first. False when the device is
// not attached or the devices cannot be read; the list is then untouched.
// Sets `presence` (when given) to what was found of the device itself:
// kPresent when the list was made, kAbsent when the device is not attached,
// kUnreadable when the devices, or those around it, could not be read.
bool EnumerateChildrenDevices(DeviceInfo const& device, std::vector<DeviceInfo>* out,
                              Presence* presence = nullptr);

// Appends the devices above `device`, the root hub first and the nearest
// parent last. False as EnumerateChildrenDevices, which `presence` tells apart.
bool EnumerateParentDevices(DeviceInfo const& device, std::vector<DeviceInfo>* out,
                            Presence* presence = nullptr);

// Whether a device with the record's vendor id, product id and location is
// still attached; kUnreadable when the attached devices cannot be read.
Presence IsPresent(DeviceType type, DeviceInfo const& device);

// Always true; nothing to correct on this platform.
bool VerifyDevicePath(DeviceType type, DeviceInfo& device);

// The registry entry of the attached device with these ids and location.
bool FindUsbEntry(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out);


}  // namespace device::platform::utils

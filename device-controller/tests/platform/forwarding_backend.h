/*
 * Passes each UsbBackend call unchanged to the backend given at construction and returns its
 * result, so a double overrides one call and inherits the rest.
 */
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/usb_backend.h"

namespace device::testing {

// A USB backend that hands every call to another one; a test derives from it
// and overrides only the calls whose answers it changes.
class ForwardingBackend : public platform::UsbBackend {
 public:
  explicit ForwardingBackend(std::shared_ptr<platform::UsbBackend> inner) : inner_(std::move(inner)) {}

  // The reference is the inner backend's own registry; an override that changes registry answers
  // has to keep a registry object of its own, since this wrapper holds none.
  platform::UsbRegistry& Registry() override { return inner_->Registry(); }
  std::unique_ptr<platform::HotPlugSource> CreateHotPlugSource() override { return inner_->CreateHotPlugSource(); }
  std::vector<platform::HidDeviceEntry> ListHidDevices(uint16_t vendor_id, uint16_t product_id) override {
    return inner_->ListHidDevices(vendor_id, product_id);
  }
  std::shared_ptr<platform::HidChannel> OpenHid(platform::HidDeviceEntry const& entry) override {
    return inner_->OpenHid(entry);
  }
  std::shared_ptr<platform::UvcChannel> OpenUvc(uint16_t vendor_id, uint16_t product_id,
                                                uint32_t location_id) override {
    return inner_->OpenUvc(vendor_id, product_id, location_id);
  }
  std::shared_ptr<platform::BulkChannel> OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                  uint32_t location_id) override {
    return inner_->OpenBulk(vendor_id, product_id, location_id);
  }

 private:
  // No call checks this for null, so construction needs a live backend; sharing it keeps that
  // backend alive as long as the wrapper.
  std::shared_ptr<platform::UsbBackend> inner_;
};

}  // namespace device::testing

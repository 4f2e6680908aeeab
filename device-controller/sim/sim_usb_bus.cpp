/*
 * Simulates a USB tree for tests. Nodes carry sysfs-style names and may hold a SimDeviceModel; the
 * tree is exposed as a platform::UsbRegistry, through hot-plug sources, and through HID, UVC and
 * bulk channels. Plug, Settle and Unplug change the tree under the bus mutex and publish events to
 * started sources after releasing it. Channel requests pass through TakeFailure for scripted
 * failures, then CallModel, which serializes calls per node, then Log. One Impl mutex guards the
 * tree, failures, transfer log and channel and link lists; each model, channel and link has its
 * own lock.
 */
#include "sim/sim_usb_bus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <utility>

#include "common/clock.h"
#include "platform/location_id.h"
#include "platform/platform_utils.h"

namespace device::sim {

using platform::Presence;
using platform::TransferStatus;
using platform::UsbEntry;

namespace {

// Interface entries are named like sysfs interfaces: "3-1:1.0".
constexpr char kInterfaceSeparator = ':';

// A key containing a colon names an interface entry, and an interface entry has no children of its
// own.
bool IsInterfaceKey(std::string const& key) {
  return key.find(kInterfaceSeparator) != std::string::npos;
}

// "3-1:1.0" gives "3-1". A key without a colon is returned whole, because find gives npos and
// substr(0, npos) takes everything.
std::string DeviceKeyOf(std::string const& key) {
  return key.substr(0, key.find(kInterfaceSeparator));
}

}  // namespace

class SimHidChannel;

struct SimUsbBus::Impl {
  struct Node {
    std::string name;
    std::string parent;  // empty for a root hub
    SimDeviceSpec spec;
    std::shared_ptr<SimDeviceModel> model;
    // Held by shared_ptr so CallModel can keep the mutex after dropping the bus lock. A call in
    // progress and Unplug's Detach then lock the same mutex even after the node has left the map.
    std::shared_ptr<std::mutex> model_mutex = std::make_shared<std::mutex>();
    uint32_t location_id = 0;
    uint64_t registry_id = 0;
    std::map<uint32_t, std::string> children;  // by port
  };

  // A model hosted on the bus forwards its reports to the channels of the
  // node it is plugged into.
  struct ModelHost : SimModelHost {
    // The bus pointer is raw. Only the hosts map owns a ModelHost, and Unplug destroys it only
    // after the model's Detach.
    Impl* bus = nullptr;
    std::string node;
    void EmitInputReport(std::vector<uint8_t> report) override { bus->Emit(node, std::move(report)); }
  };

  struct Failure {
    // The number of requests still to fail, each answered with `status` instead of reaching the
    // model.
    int count = 0;
    TransferStatus status = TransferStatus::kError;
  };

  // A started hot-plug source as the bus sees it; outlives the source while a
  // delivery holds it.
  struct Link {
    // Publish holds this lock while calling the handler, and Stop takes it to clear the handler.
    // Stop therefore waits for a delivery in progress, and no delivery starts after Stop returns.
    std::mutex mutex;
    platform::HotPlugSource::Handler handler;
  };

  class Source;
  class Registry;

  void Emit(std::string const& node, std::vector<uint8_t> report);
  UsbEntry EntryOf(Node const& node) const;
  // Both expect mutex held.
  Node const* FindLocked(std::string const& name) const;
  Node const* FindByIdsLocked(uint16_t vendor_id, uint16_t product_id, uint32_t location_id) const;
  void CollectSubtreeLocked(std::string const& name, std::vector<std::string>* deepest_first) const;

  // Takes one injected failure, if any.
  std::optional<TransferStatus> TakeFailure(std::string const& node, SimOperation operation);
  void Log(SimTransfer transfer);
  void Publish(platform::HotPlugSource::Change change, UsbEntry const& entry);
  // Whether the events of the change under way are lost (and clears the
  // order).
  bool TakeLoss();

  // Runs `call` on the node's model with the model's calls serialized; gives
  // kNoDevice when the node is gone or has no model.
  template <typename Call>
  TransferStatus CallModel(std::string const& node, Call call);

  mutable std::mutex mutex;
  std::map<std::string, Node> nodes;
  // Owns the host each model was attached with. Models keep only a raw pointer to it until Detach.
  std::map<std::string, std::unique_ptr<ModelHost>> hosts;
  // Keyed by node name and operation. FailNext replaces any earlier entry for the same pair.
  std::map<std::pair<std::string, SimOperation>, Failure> failures;
  std::vector<SimTransfer> transfers;
  // Weak so that closing and dropping a channel needs no call back into the bus. Expired entries
  // are pruned in Emit.
  std::vector<std::weak_ptr<SimHidChannel>> hid_channels;
  std::vector<std::weak_ptr<Link>> links;
  // Set by LoseHotPlugEvents and consumed by the next Plug or Unplug through TakeLoss.
  bool lose_next_change = false;
  bool refuse_hot_plug = false;
  // Each added root hub or device takes the next value. Values are never reused after an unplug.
  uint64_t next_registry_id = 0x100000001ull;
  std::unique_ptr<Registry> registry;
};

// ---------------------------------------------------------------------------
// Registry

class SimUsbBus::Impl::Registry : public platform::UsbRegistry {
 public:
  explicit Registry(Impl* impl) : impl_(impl) {}

  // Appends to `out` without clearing it. The map iterates by name, so "usb10" would come before
  // "usb2". The stable sort orders root hubs by location id instead.
  bool ListRootHubs(std::vector<UsbEntry>* out) override {
    std::lock_guard lock(impl_->mutex);
    for (auto const& [name, node] : impl_->nodes) {
      if (node.parent.empty()) out->push_back(impl_->EntryOf(node));
    }
    std::stable_sort(out->begin(), out->end(), [](UsbEntry const& a, UsbEntry const& b) {
      return a.location_id < b.location_id;
    });
    return true;
  }

  // A linear scan; the entry returned is the first match in name order.
  Presence FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out) override {
    std::lock_guard lock(impl_->mutex);
    auto const* node = impl_->FindByIdsLocked(vendor_id, product_id, location_id);
    if (node == nullptr) return Presence::kAbsent;
    *out = impl_->EntryOf(*node);
    return Presence::kPresent;
  }

  bool ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) override {
    // Interface entries are leaves: success with nothing added.
    if (IsInterfaceKey(entry.key)) return true;
    // TakeFailure takes the bus mutex itself, so it must run before the lock below; std::mutex is
    // not recursive.
    if (impl_->TakeFailure(entry.key, SimOperation::kEnumerate)) return false;
    std::lock_guard lock(impl_->mutex);
    auto const* node = impl_->FindLocked(entry.key);
    if (node == nullptr) return false;
    // Interface entries come first and copy the device's ids and location under their own keys. A
    // node "3-1" with two interface entries yields "3-1:1.0" and "3-1:1.1", followed by its
    // children in port order.
    for (int i = 0; i < node->spec.interface_entries; ++i) {
      UsbEntry interface = impl_->EntryOf(*node);
      interface.key = node->name + kInterfaceSeparator + "1." + std::to_string(i);
      out->push_back(std::move(interface));
    }
    for (auto const& [port, child] : node->children) {
      out->push_back(impl_->EntryOf(impl_->nodes.at(child)));
    }
    return true;
  }

  bool ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) override {
    // The failure is keyed on the device, so an injected kEnumerate failure for "3-1" also hits a
    // lookup of the parents of "3-1:1.0".
    std::string key = DeviceKeyOf(entry.key);
    if (impl_->TakeFailure(key, SimOperation::kEnumerate)) return false;
    std::lock_guard lock(impl_->mutex);
    auto const* node = impl_->FindLocked(key);
    if (node == nullptr) return false;
    // An interface's parent is its own device. A device's parent is its hub. A root hub gives no
    // parent but still succeeds.
    if (IsInterfaceKey(entry.key)) {
      out->push_back(impl_->EntryOf(*node));
    } else if (!node->parent.empty()) {
      out->push_back(impl_->EntryOf(impl_->nodes.at(node->parent)));
    }
    return true;
  }

 private:
  Impl* impl_;
};

// ---------------------------------------------------------------------------
// Hot-plug source: events of Plug and Unplug, delivered on the caller's thread.

class SimUsbBus::Impl::Source : public platform::HotPlugSource {
 public:
  explicit Source(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Source() override { Stop(); }

  // A refused start stores nothing and returns false. The handler is set before the link is
  // registered, so a Publish that finds the link already has a handler to call. Expired links of
  // destroyed sources are pruned here.
  bool Start(Handler handler) override {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->refuse_hot_plug) return false;
    }
    {
      std::lock_guard lock(link_->mutex);
      link_->handler = std::move(handler);
    }
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->links, [](auto const& weak) { return weak.expired(); });
    impl_->links.push_back(link_);
    return true;
  }

  void Stop() override {
    // Waits for a delivery in progress.
    std::lock_guard lock(link_->mutex);
    // The link stays in the bus's list as a weak pointer with no handler until the Source is
    // destroyed and the pointer expires.
    link_->handler = nullptr;
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

bool SimUsbBus::Impl::TakeLoss() {
  std::lock_guard lock(mutex);
  // Reads and clears the flag in one step, so only one change loses its events.
  return std::exchange(lose_next_change, false);
}

// Live links are collected under the bus mutex and called after it is released, so a handler may
// query the registry without deadlocking. Delivery runs on the thread that called Plug, Settle or
// Unplug.
void SimUsbBus::Impl::Publish(platform::HotPlugSource::Change change, UsbEntry const& entry) {
  std::vector<std::shared_ptr<Link>> targets;
  {
    std::lock_guard lock(mutex);
    for (auto const& weak : links) {
      if (auto link = weak.lock()) targets.push_back(std::move(link));
    }
  }
  for (auto const& link : targets) {
    std::lock_guard lock(link->mutex);
    if (link->handler) link->handler(change, entry);
  }
}

// ---------------------------------------------------------------------------
// Channels

class SimHidChannel : public platform::HidChannel {
 public:
  SimHidChannel(std::shared_ptr<SimUsbBus::Impl> impl, std::string node)
      : impl_(std::move(impl)), node_(std::move(node)) {}

  TransferStatus SendOutputReport(std::span<uint8_t const> report) override {
    // A closed channel answers kClosed even when the device is also gone. An empty report is
    // rejected with kInvalid and is not logged.
    if (auto refused = Refused()) return *refused;
    if (report.empty()) return TransferStatus::kInvalid;
    return Request(SimOperation::kHidOutput, {report.begin(), report.end()},
                   [&](SimDeviceModel& model) { return model.OnOutputReport(report); });
  }

  TransferStatus GetFeatureReport(std::vector<uint8_t>* report) override {
    return GetReport(SimOperation::kHidFeature, report);
  }

  TransferStatus GetInputReport(std::vector<uint8_t>* report) override {
    return GetReport(SimOperation::kHidInput, report);
  }

  // Reports come from Emit through Push. Close takes priority over queued reports. After the
  // device is gone, queued reports are still handed out, and kNoDevice comes only once the queue
  // is empty. Only successful waits are logged.
  TransferStatus WaitInputReport(std::chrono::milliseconds timeout, std::vector<uint8_t>* report) override {
    std::unique_lock lock(mutex_);
    clock::WaitFor(arrived_, lock, timeout, [&] { return !queue_.empty() || closed_ || gone_; });
    if (closed_) return TransferStatus::kClosed;
    if (queue_.empty()) return gone_ ? TransferStatus::kNoDevice : TransferStatus::kTimeout;
    *report = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    impl_->Log({node_, SimOperation::kHidWait, TransferStatus::kOk, {}, 0, 0, *report});
    return TransferStatus::kOk;
  }

  std::optional<std::size_t> MaxInputReportSize() override {
    std::optional<std::size_t> size;
    // Goes straight through CallModel, bypassing failure injection and the transfer log. When the
    // node is gone or has no model, the call does not run and the result stays nullopt.
    CallModel([&](SimDeviceModel& model) {
      size = model.MaxInputReportSize();
      return TransferStatus::kOk;
    });
    return size;
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Wakes every waiter so it returns kClosed. Later Push calls are dropped.
    arrived_.notify_all();
  }

  void Push(std::vector<uint8_t> report) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(report));
    arrived_.notify_all();
  }

  // Called by Unplug. Later requests are refused with kNoDevice, and waiters wake once the queue
  // is drained.
  void MarkGone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    arrived_.notify_all();
  }

  std::string const& node() const { return node_; }

 private:
  std::optional<TransferStatus> Refused() {
    std::lock_guard lock(mutex_);
    if (closed_) return TransferStatus::kClosed;
    if (gone_) return TransferStatus::kNoDevice;
    return std::nullopt;
  }

  TransferStatus GetReport(SimOperation operation, std::vector<uint8_t>* report) {
    if (auto refused = Refused()) return *refused;
    if (report->empty()) return TransferStatus::kInvalid;
    // The model works on a copy, so a failed request leaves the caller's buffer untouched. For a
    // 64-byte buffer the model answers with 10 bytes: bytes 0 to 9 are replaced and the buffer
    // keeps its 64-byte size.
    std::vector<uint8_t> answer = *report;
    TransferStatus status = Request(operation, {}, [&](SimDeviceModel& model) {
      TransferStatus result = operation == SimOperation::kHidFeature ? model.OnGetFeatureReport(&answer)
                                                                     : model.OnGetInputReport(&answer);
      // A model that grows the answer is cut back to the length asked for, so the copy below
      // cannot overrun the caller's buffer.
      if (answer.size() > report->size()) answer.resize(report->size());
      return result;
    });
    // A shorter report leaves the bytes it does not reach as they were.
    if (status == TransferStatus::kOk) std::copy(answer.begin(), answer.end(), report->begin());
    return status;
  }

  template <typename Call>
  TransferStatus Request(SimOperation operation, std::vector<uint8_t> sent, Call call) {
    TransferStatus status;
    // An injected failure replaces the model call completely. Either way the request is logged
    // with its status and the bytes sent; reads log no bytes.
    if (auto failure = impl_->TakeFailure(node_, operation)) {
      status = *failure;
    } else {
      status = CallModel(call);
    }
    impl_->Log({node_, operation, status, {}, 0, 0, std::move(sent)});
    return status;
  }

  template <typename Call>
  TransferStatus CallModel(Call call) {
    return impl_->CallModel(node_, call);
  }

  std::shared_ptr<SimUsbBus::Impl> impl_;
  std::string node_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  bool gone_ = false;
};

namespace {

// The UVC and bulk channels: requests straight to the model.
class SimModelChannel {
 public:
  SimModelChannel(std::shared_ptr<SimUsbBus::Impl> impl, std::string node)
      : impl_(std::move(impl)), node_(std::move(node)) {}

  template <typename Call>
  TransferStatus Request(SimTransfer transfer, Call call) {
    // A closed channel answers kClosed without consuming an injected failure. The node name is
    // filled in here, so callers build transfers without it.
    if (closed_) {
      transfer.status = TransferStatus::kClosed;
    } else if (auto failure = impl_->TakeFailure(node_, transfer.operation)) {
      transfer.status = *failure;
    } else {
      transfer.status = impl_->CallModel(node_, call);
    }
    TransferStatus status = transfer.status;
    transfer.node = node_;
    impl_->Log(std::move(transfer));
    return status;
  }

 protected:
  std::shared_ptr<SimUsbBus::Impl> impl_;
  std::string node_;
  std::atomic<bool> closed_{false};
};

class SimUvcChannel : public platform::UvcChannel, SimModelChannel {
 public:
  using SimModelChannel::SimModelChannel;

  bool ReadDescriptors(platform::UsbDescriptors* out) override {
    std::optional<platform::UsbDescriptors> descriptors;
    TransferStatus status = Request({.operation = SimOperation::kUvcDescriptors}, [&](SimDeviceModel& model) {
      descriptors = model.Descriptors();
      // A model that cannot give descriptors counts as a stall, and ReadDescriptors returns false.
      return descriptors ? TransferStatus::kOk : TransferStatus::kStall;
    });
    if (status != TransferStatus::kOk) return false;
    *out = std::move(*descriptors);
    return true;
  }

  TransferStatus Query(platform::UvcRequest request, uint8_t unit_id, uint8_t selector,
                       std::vector<uint8_t>* data) override {
    // Only SET_CUR logs its payload. For a GET, the model's answer is resized to the requested
    // length before it reaches the caller, so a 4-byte GET answered with 2 bytes returns those 2
    // followed by two zero bytes.
    bool const is_set = request == platform::UvcRequest::kSetCur;
    std::vector<uint8_t> answer = *data;
    SimTransfer transfer{.operation = SimOperation::kUvcQuery, .request = request, .unit_id = unit_id,
                         .selector = selector, .data = is_set ? *data : std::vector<uint8_t>{}};
    TransferStatus status = Request(std::move(transfer), [&](SimDeviceModel& model) {
      TransferStatus result = model.OnUvcRequest(request, unit_id, selector, &answer);
      answer.resize(data->size());
      return result;
    });
    if (status == TransferStatus::kOk && !is_set) *data = std::move(answer);
    return status;
  }

  void Close() override { closed_ = true; }
};

class SimBulkChannel : public platform::BulkChannel, SimModelChannel {
 public:
  using SimModelChannel::SimModelChannel;

  TransferStatus Write(std::span<uint8_t const> data, std::chrono::milliseconds timeout,
                       std::size_t* written) override {
    TransferStatus status =
        Request({.operation = SimOperation::kBulkWrite, .data = {data.begin(), data.end()}},
                [&](SimDeviceModel& model) { return model.OnBulkWrite(data); });
    *written = status == TransferStatus::kOk ? data.size() : 0;
    // A timed-out write blocks for the caller's whole time-out, as a read does.
    if (status == TransferStatus::kTimeout) clock::SleepFor(timeout);
    return status;
  }

  TransferStatus Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                      std::size_t* received) override {
    std::vector<uint8_t> answer;
    TransferStatus status = Request({.operation = SimOperation::kBulkRead}, [&](SimDeviceModel& model) {
      TransferStatus result = model.OnBulkRead(buffer.size(), &answer);
      // A model answer longer than the buffer is cut to fit. On success, buffer bytes past
      // `received` keep their old contents.
      if (answer.size() > buffer.size()) answer.resize(buffer.size());
      return result;
    });
    *received = 0;
    if (status == TransferStatus::kOk) {
      std::copy(answer.begin(), answer.end(), buffer.begin());
      *received = answer.size();
    } else if (status == TransferStatus::kTimeout) {
      // A device with nothing to say keeps the host waiting for the whole
      // time-out; without one the simulated host gives up at once rather
      // than hang the test.
      clock::SleepFor(timeout);
    }
    return status;
  }

  void Close() override { closed_ = true; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Impl

template <typename Call>
TransferStatus SimUsbBus::Impl::CallModel(std::string const& node_name, Call call) {
  // The node is looked up under the bus mutex, but the model runs only under its own mutex. The
  // model may therefore call EmitInputReport, which takes the bus mutex, without deadlocking. The
  // shared_ptrs keep the model and its mutex alive if Unplug removes the node during the call. A
  // missing node gives kNoDevice; a node without a model gives kStall.
  std::shared_ptr<SimDeviceModel> model;
  std::shared_ptr<std::mutex> model_mutex;
  {
    std::lock_guard lock(mutex);
    auto const* node = FindLocked(node_name);
    if (node == nullptr) return TransferStatus::kNoDevice;
    model = node->model;
    model_mutex = node->model_mutex;
  }
  if (!model) return TransferStatus::kStall;
  std::lock_guard model_lock(*model_mutex);
  return call(*model);
}

// Reached from ModelHost, possibly inside a model call. Matching channels are collected under the
// bus mutex and given a copy of the report after it is released. Every open channel on the node
// gets the report.
void SimUsbBus::Impl::Emit(std::string const& node, std::vector<uint8_t> report) {
  std::vector<std::shared_ptr<SimHidChannel>> targets;
  {
    std::lock_guard lock(mutex);
    std::erase_if(hid_channels, [](auto const& weak) { return weak.expired(); });
    for (auto const& weak : hid_channels) {
      if (auto channel = weak.lock(); channel && channel->node() == node) targets.push_back(channel);
    }
  }
  for (auto const& channel : targets) channel->Push(report);
}

UsbEntry SimUsbBus::Impl::EntryOf(Node const& node) const {
  UsbEntry entry;
  entry.key = node.name;
  entry.vendor_id = node.spec.vendor_id;
  entry.product_id = node.spec.product_id;
  entry.location_id = node.location_id;
  entry.registry_id = node.registry_id;
  entry.product_name = node.spec.product_name;
  entry.settled = node.spec.settled;
  return entry;
}

SimUsbBus::Impl::Node const* SimUsbBus::Impl::FindLocked(std::string const& name) const {
  auto it = nodes.find(name);
  return it == nodes.end() ? nullptr : &it->second;
}

// Returns the first node in name order whose vendor id, product id and location all match.
SimUsbBus::Impl::Node const* SimUsbBus::Impl::FindByIdsLocked(uint16_t vendor_id, uint16_t product_id,
                                                              uint32_t location_id) const {
  for (auto const& [name, node] : nodes) {
    if (node.spec.vendor_id == vendor_id && node.spec.product_id == product_id &&
        node.location_id == location_id) {
      return &node;
    }
  }
  return nullptr;
}

// Post-order walk: children come before their parent. Unplugging "3-1" with a child "3-1.2" gives
// ["3-1.2", "3-1"]. That way each erased node's parent is still in the map when its children entry
// is removed, and removal events run deepest first.
void SimUsbBus::Impl::CollectSubtreeLocked(std::string const& name, std::vector<std::string>* deepest_first) const {
  for (auto const& [port, child] : nodes.at(name).children) {
    CollectSubtreeLocked(child, deepest_first);
  }
  deepest_first->push_back(name);
}

std::optional<TransferStatus> SimUsbBus::Impl::TakeFailure(std::string const& node, SimOperation operation) {
  std::lock_guard lock(mutex);
  auto it = failures.find({node, operation});
  if (it == failures.end()) return std::nullopt;
  TransferStatus status = it->second.status;
  // FailNext with count 2 makes the next two matching requests fail; the entry is then erased and
  // requests reach the model again.
  if (--it->second.count <= 0) failures.erase(it);
  return status;
}

void SimUsbBus::Impl::Log(SimTransfer transfer) {
  std::lock_guard lock(mutex);
  transfers.push_back(std::move(transfer));
}

// ---------------------------------------------------------------------------
// SimUsbBus

std::shared_ptr<SimUsbBus> SimUsbBus::Create() {
  return std::make_shared<SimUsbBus>(Key{});
}

SimUsbBus::SimUsbBus(Key) : impl_(std::make_shared<Impl>()) {
  // The registry keeps a raw pointer to the Impl that owns it, so both live and die together.
  impl_->registry = std::make_unique<Impl::Registry>(impl_.get());
}

SimUsbBus::~SimUsbBus() {
  // The nodes are swapped out under the lock and detached after it is released. Channels still
  // open afterwards find no node and get kNoDevice.
  std::map<std::string, Impl::Node> nodes;
  {
    std::lock_guard lock(impl_->mutex);
    nodes.swap(impl_->nodes);
  }
  for (auto& [name, node] : nodes) {
    if (node.model) node.model->Detach();
  }
}

// Named "usb" followed by the bus number. Throws when the bus number yields no location id or when
// that root hub already exists.
std::string SimUsbBus::AddRootHub(uint32_t bus, uint16_t vendor_id, uint16_t product_id) {
  auto location = platform::RegularLocationId(bus, {});
  if (!location) throw std::invalid_argument("simulated bus number out of range");
  Impl::Node node;
  node.name = "usb" + std::to_string(bus);
  node.spec = {vendor_id, product_id, "Root hub", 0};
  node.location_id = *location;
  std::lock_guard lock(impl_->mutex);
  node.registry_id = impl_->next_registry_id++;
  if (impl_->nodes.contains(node.name)) throw std::invalid_argument("root hub exists: " + node.name);
  std::string name = node.name;
  impl_->nodes.emplace(name, std::move(node));
  return name;
}

// Throws before changing the tree for an unknown parent, a used port or a name the location check
// rejects. The name follows sysfs: port 1 under root hub "usb3" gives "3-1" (the "usb" prefix is
// cut), and port 2 under "3-1" gives "3-1.2".
std::string SimUsbBus::Plug(std::string const& parent, uint32_t port, SimDeviceSpec const& spec,
                            std::shared_ptr<SimDeviceModel> model) {
  using Change = platform::HotPlugSource::Change;
  bool const lost = impl_->TakeLoss();
  Impl::Node node;
  node.spec = spec;
  node.model = model;
  node.parent = parent;
  UsbEntry entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto const* parent_node = impl_->FindLocked(parent);
    if (parent_node == nullptr) throw std::invalid_argument("no such node: " + parent);
    if (parent_node->children.contains(port)) throw std::invalid_argument("port in use");
    node.name = parent_node->parent.empty() ? parent.substr(3) + "-" + std::to_string(port)
                                            : parent + "." + std::to_string(port);
    auto location = platform::LocationIdFromSysfsName(node.name);
    if (!location || *location < 0x01000000u) {
      throw std::invalid_argument("simulated devices stay within 15 ports and 6 levels: " + node.name);
    }
    node.location_id = *location;
    node.registry_id = impl_->next_registry_id++;
    impl_->nodes.at(parent).children[port] = node.name;
    entry = impl_->EntryOf(node);
    // The model is attached under the bus mutex before the node becomes visible. Its host is
    // stored in `hosts` so the pointer stays valid until Unplug.
    if (model) {
      auto host = std::make_unique<Impl::ModelHost>();
      host->bus = impl_.get();
      host->node = node.name;
      model->Attach(host.get());
      impl_->hosts[node.name] = std::move(host);
    }
    impl_->nodes.emplace(node.name, std::move(node));
  }
  // With lost events, sources get a single kLost with an empty entry instead of the arrival. An
  // unsettled device publishes nothing until Settle.
  if (lost) {
    impl_->Publish(Change::kLost, {});
  } else if (spec.settled) {
    impl_->Publish(Change::kArrived, entry);
  }
  return entry.key;
}

// Marks the node settled, so later entries report it that way, then publishes the arrival. A
// pending LoseHotPlugEvents order is not consulted and stays pending.
void SimUsbBus::Settle(std::string const& name) {
  UsbEntry entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->nodes.find(name);
    if (it == impl_->nodes.end()) throw std::invalid_argument("no such node: " + name);
    it->second.spec.settled = true;
    entry = impl_->EntryOf(it->second);
  }
  impl_->Publish(platform::HotPlugSource::Change::kArrived, entry);
}

// An unknown name returns silently. Nodes leave one at a time, deepest first: each is taken out of
// the tree, its open HID channels are marked gone, and its model is detached under the model
// mutex. Detach therefore waits for a model call already running.
void SimUsbBus::Unplug(std::string const& name) {
  using Change = platform::HotPlugSource::Change;
  bool const lost = impl_->TakeLoss();
  std::vector<std::string> leaving;
  {
    std::lock_guard lock(impl_->mutex);
    auto const* node = impl_->FindLocked(name);
    if (node == nullptr) return;
    impl_->CollectSubtreeLocked(name, &leaving);
  }
  for (auto const& gone : leaving) {
    Impl::Node node;
    std::vector<std::shared_ptr<SimHidChannel>> channels;
    // Taken out of the map and kept until the end of this iteration, so the model's host pointer
    // stays valid until after Detach returns.
    std::unique_ptr<Impl::ModelHost> host;
    {
      std::lock_guard lock(impl_->mutex);
      node = std::move(impl_->nodes.at(gone));
      impl_->nodes.erase(gone);
      if (!node.parent.empty()) {
        auto& siblings = impl_->nodes.at(node.parent).children;
        std::erase_if(siblings, [&](auto const& pair) { return pair.second == gone; });
      }
      for (auto const& weak : impl_->hid_channels) {
        if (auto channel = weak.lock(); channel && channel->node() == gone) channels.push_back(channel);
      }
      if (auto it = impl_->hosts.find(gone); it != impl_->hosts.end()) {
        host = std::move(it->second);
        impl_->hosts.erase(it);
      }
    }
    for (auto const& channel : channels) channel->MarkGone();
    if (node.model) {
      std::lock_guard model_lock(*node.model_mutex);
      node.model->Detach();
    }
    // Without lost events, each removed node gives its own kRemoved, children first. With lost
    // events, the single kLost after the loop replaces them all.
    if (!lost) impl_->Publish(Change::kRemoved, impl_->EntryOf(node));
  }
  if (lost) impl_->Publish(Change::kLost, {});
}

void SimUsbBus::LoseHotPlugEvents() {
  std::lock_guard lock(impl_->mutex);
  impl_->lose_next_change = true;
}

void SimUsbBus::RefuseHotPlug() {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_hot_plug = true;
}

// Replaces any pending failure order for the same node and operation.
void SimUsbBus::FailNext(std::string const& node, SimOperation operation, int count, TransferStatus status) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures[{node, operation}] = {count, status};
}

std::vector<SimTransfer> SimUsbBus::Transfers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transfers;
}

void SimUsbBus::ClearTransfers() {
  std::lock_guard lock(impl_->mutex);
  impl_->transfers.clear();
}

uint32_t SimUsbBus::LocationOf(std::string const& name) const {
  std::lock_guard lock(impl_->mutex);
  auto const* node = impl_->FindLocked(name);
  if (node == nullptr) throw std::invalid_argument("no such node: " + name);
  return node->location_id;
}

DeviceInfo SimUsbBus::InfoOf(std::string const& name) const {
  UsbEntry entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto const* node = impl_->FindLocked(name);
    if (node == nullptr) throw std::invalid_argument("no such node: " + name);
    entry = impl_->EntryOf(*node);
  }
  DeviceInfo info;
  platform::utils::EntryToDeviceInfo(entry, &info);
  return info;
}

bool SimUsbBus::IsAttached(std::string const& name) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->FindLocked(name) != nullptr;
}

platform::UsbRegistry& SimUsbBus::Registry() { return *impl_->registry; }

std::unique_ptr<platform::HotPlugSource> SimUsbBus::CreateHotPlugSource() {
  return std::make_unique<Impl::Source>(impl_);
}

// Only nodes whose model has HID are listed, whether settled or not.
std::vector<platform::HidDeviceEntry> SimUsbBus::ListHidDevices(uint16_t vendor_id, uint16_t product_id) {
  std::vector<platform::HidDeviceEntry> found;
  std::lock_guard lock(impl_->mutex);
  for (auto const& [name, node] : impl_->nodes) {
    if (node.spec.vendor_id != vendor_id || node.spec.product_id != product_id) continue;
    if (!node.model || !node.model->HasHid()) continue;
    found.push_back({name, vendor_id, product_id, node.location_id, node.spec.product_name});
  }
  return found;
}

std::shared_ptr<platform::HidChannel> SimUsbBus::OpenHid(platform::HidDeviceEntry const& entry) {
  // The failure check and the log entry come before the node lookup, so an injected kOpen failure
  // applies and is logged even for a key no node has.
  auto status = impl_->TakeFailure(entry.key, SimOperation::kOpen);
  impl_->Log({entry.key, SimOperation::kOpen, status.value_or(TransferStatus::kOk), {}, 0, 0, {}});
  if (status) return nullptr;
  std::lock_guard lock(impl_->mutex);
  auto const* node = impl_->FindLocked(entry.key);
  if (node == nullptr || !node->model || !node->model->HasHid()) return nullptr;
  auto channel = std::make_shared<SimHidChannel>(impl_, entry.key);
  // The bus registers the channel as a weak pointer, so Emit and Unplug can reach it while the
  // caller holds it.
  impl_->hid_channels.push_back(channel);
  return channel;
}

namespace {

// Unlike OpenHid, the device is looked up first. A missing device, a missing model or a model
// without the capability returns null with nothing logged and no injected failure used.
template <typename Channel, typename Has>
std::shared_ptr<Channel> OpenModelChannel(std::shared_ptr<SimUsbBus::Impl> const& impl, uint16_t vendor_id,
                                          uint16_t product_id, uint32_t location_id, Has has) {
  std::string name;
  {
    std::lock_guard lock(impl->mutex);
    auto const* node = impl->FindByIdsLocked(vendor_id, product_id, location_id);
    if (node == nullptr || !node->model || !has(*node->model)) return nullptr;
    name = node->name;
  }
  auto status = impl->TakeFailure(name, SimOperation::kOpen);
  impl->Log({name, SimOperation::kOpen, status.value_or(TransferStatus::kOk), {}, 0, 0, {}});
  if (status) return nullptr;
  return std::make_shared<Channel>(impl, name);
}

}  // namespace

std::shared_ptr<platform::UvcChannel> SimUsbBus::OpenUvc(uint16_t vendor_id, uint16_t product_id,
                                                         uint32_t location_id) {
  // A model whose Descriptors() answers nullopt cannot be opened as UVC.
  return OpenModelChannel<SimUvcChannel>(impl_, vendor_id, product_id, location_id, [](SimDeviceModel& model) {
    return model.Descriptors().has_value();
  });
}

std::shared_ptr<platform::BulkChannel> SimUsbBus::OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                           uint32_t location_id) {
  return OpenModelChannel<SimBulkChannel>(impl_, vendor_id, product_id, location_id,
                                          [](SimDeviceModel& model) { return model.HasBulk(); });
}

}  // namespace device::sim

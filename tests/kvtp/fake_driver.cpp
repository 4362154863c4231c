/*
 * Plays the network driver towards the engine: it hands over a set of static callbacks, records
 * what the engine passes to them, and calls the engine through the table behind its handle. A test
 * registers first, then adds an adapter and creates its context, since these calls need the
 * handle. The adapter pointer given at that point comes back in the callbacks and leads them to
 * their driver. The records are written under lock_ and read as copies under the same lock.
 * Packets and buffers come from two pools that live as long as the driver.
 */
#include "fake_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr UINT kReserved = 24;  // the driver's 16 bytes and the engine's 8

}  // namespace

FakeDriver::FakeDriver(UINT packets, UINT buffers) {
  NDIS_STATUS status;
  // The zero allows no overflow descriptors, so the pool holds just the requested number of
  // packets, each with kReserved bytes for its users.
  NdisAllocatePacketPoolEx(&status, &packets_, packets, 0, kReserved);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  NdisAllocateBufferPool(&status, &buffers_, buffers);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
}

// Neither contexts nor the registration are ended here, so a test does that beforehand. Packets
// and buffers must also be back, because their pools go away.
FakeDriver::~FakeDriver() {
  for (FakeAdapter* adapter : adapters_) delete adapter;
  NdisFreePacketPool(packets_);
  NdisFreeBufferPool(buffers_);
}

// Value initialisation leaves fields not set below at zero.
KVIPSecInterfaceDriverDescriptor FakeDriver::Descriptor() {
  KVIPSecInterfaceDriverDescriptor descriptor{};
  descriptor.major_version = 1;
  descriptor.minor_version = 0;
  descriptor.AllocatePacket = AllocatePacket;
  descriptor.FreePacket = FreePacket;
  descriptor.AllocateBuffer = AllocateBuffer;
  descriptor.FreeBuffer = FreeBuffer;
  descriptor.QueryInformation = QueryInformation;
  descriptor.IndicateStatus = IndicateStatus;
  descriptor.IndicateReceive = IndicateReceive;
  descriptor.ReturnPacket = ReturnPacket;
  descriptor.SendPacket = SendPacket;
  descriptor.SendComplete = SendComplete;
  return descriptor;
}

// The descriptor lives only for the duration of this call; the handle and version are written
// straight into the members.
std::uint32_t FakeDriver::RegisterWith(RegisterFunction registration) {
  KVIPSecInterfaceDriverDescriptor descriptor = Descriptor();
  return registration(&descriptor, &handle_, &version_);
}

// The contexts are forgotten only when the engine agrees. After a refusal the handle and contexts
// stay, so the test can go on and try again.
std::uint32_t FakeDriver::Deregister() {
  std::uint32_t status = Table()->driver_deregister(handle_);
  if (status == 0) {
    handle_ = nullptr;
    for (FakeAdapter* adapter : adapters_) adapter->context = nullptr;
  }
  return status;
}

// Only prepares the answers for QueryInformation; the engine learns of the adapter in
// CreateContext. The driver owns the adapter and deletes it in its destructor.
FakeAdapter* FakeDriver::AddAdapter(std::uint32_t medium_kind, const UCHAR mac[6], UINT frame_size,
                                    const char* description) {
  auto* adapter = new FakeAdapter;
  adapter->driver = this;
  // The added 1 takes the terminating zero into the answer.
  adapter->answers[OID_GEN_VENDOR_DESCRIPTION] = std::vector<UCHAR>(description, description + std::strlen(description) + 1);
  auto* size = reinterpret_cast<const UCHAR*>(&frame_size);
  adapter->answers[OID_GEN_MAXIMUM_FRAME_SIZE] = std::vector<UCHAR>(size, size + 4);
  // The address is stored under one OID, chosen by medium: 1 uses the 802.5 one, 3 the WAN one,
  // and other values the 802.3 one. A query for either of the others fails.
  NDIS_OID mac_oid = medium_kind == 1 ? OID_802_5_CURRENT_ADDRESS
                     : medium_kind == 3 ? OID_WAN_CURRENT_ADDRESS
                                        : OID_802_3_CURRENT_ADDRESS;
  adapter->answers[mac_oid] = std::vector<UCHAR>(mac, mac + 6);
  adapters_.push_back(adapter);
  return adapter;
}

std::uint32_t FakeDriver::CreateContext(FakeAdapter* adapter, std::uint32_t medium_kind, const std::u16string& name) {
  NDIS_STRING counted;
  counted.Buffer = const_cast<WCHAR*>(name.data());
  // Counted strings give their length in bytes without a terminator: u"eth0" has 4 characters and
  // gives 8.
  counted.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  counted.MaximumLength = counted.Length;
  return Table()->driver_create_adapter_context(handle_, medium_kind, &counted, adapter, &adapter->context);
}

std::uint32_t FakeDriver::DestroyContext(FakeAdapter* adapter) {
  std::uint32_t status = Table()->driver_destroy_adapter_context(handle_, adapter->context);
  if (status == 0) adapter->context = nullptr;
  return status;
}

PNDIS_BUFFER FakeDriver::NewBuffer(UINT length) {
  PVOID memory = nullptr;
  // A length of 0 still allocates one byte so that the buffer has an address, while its descriptor
  // keeps the length 0.
  if (NdisAllocateMemoryWithTag(&memory, length == 0 ? 1 : length, NdisTag('F', 'a', 'k', 'e')) != NDIS_STATUS_SUCCESS)
    return nullptr;
  NDIS_STATUS status;
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocateBuffer(&status, &buffer, buffers_, memory, length);
  if (status != NDIS_STATUS_SUCCESS) {
    // Without a descriptor nobody would hold the address, so the memory is released here.
    NdisFreeMemory(memory, length, 0);
    return nullptr;
  }
  return buffer;
}

void FakeDriver::ReleaseBuffer(PNDIS_BUFFER buffer) {
  // The memory goes first because its address and length are read from the descriptor, which is
  // gone after the next call.
  NdisFreeMemory(buffer->VirtualAddress, buffer->ByteCount, 0);
  NdisFreeBuffer(buffer);
}

// The pieces must add up to the frame's size. A 60-byte frame with pieces 14 and 46 becomes two
// chained buffers; with no pieces given it becomes one. The caller gives the packet back through
// Free.
PNDIS_PACKET FakeDriver::MakeFrame(const std::vector<UCHAR>& frame, std::vector<UINT> pieces) {
  if (pieces.empty()) pieces.push_back(static_cast<UINT>(frame.size()));
  NDIS_STATUS status;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, packets_);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  std::size_t at = 0;
  for (UINT piece : pieces) {
    PNDIS_BUFFER buffer = NewBuffer(piece);
    std::memcpy(buffer->VirtualAddress, frame.data() + at, piece);
    at += piece;
    NdisChainBufferAtBack(packet, buffer);
  }
  EXPECT_EQ(at, frame.size());
  return packet;
}

// Joins the buffers in chain order into a copy and leaves the chain as it was, so the result
// outlives the packet.
std::vector<UCHAR> FakeDriver::Bytes(PNDIS_PACKET packet) {
  std::vector<UCHAR> bytes;
  for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr; buffer = buffer->Next) {
    auto* data = static_cast<const UCHAR*>(buffer->VirtualAddress);
    bytes.insert(bytes.end(), data, data + buffer->ByteCount);
  }
  return bytes;
}

// Any adapter will do, as they all lead to this driver. With no adapter the packet is still freed
// but not counted.
void FakeDriver::Free(PNDIS_PACKET packet) { FreePacket(adapters_.empty() ? nullptr : adapters_.front(), packet); }

NDIS_STATUS FakeDriver::AllocatePacket(NDIS_HANDLE adapter, PNDIS_PACKET* packet) {
  NDIS_STATUS status;
  NdisAllocatePacket(&status, packet, AdapterOf(adapter)->driver->packets_);
  return status;
}

void FakeDriver::FreePacket(NDIS_HANDLE adapter, PNDIS_PACKET packet) {
  FakeDriver* driver = adapter != nullptr ? AdapterOf(adapter)->driver : nullptr;
  PNDIS_BUFFER buffer = nullptr;
  // Freeing a packet does not free its buffers, so they are unchained and released one by one
  // until the chain is empty.
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer)) {
    NdisFreeMemory(buffer->VirtualAddress, buffer->ByteCount, 0);
    NdisFreeBuffer(buffer);
  }
  if (driver != nullptr) {
    std::lock_guard<std::mutex> guard(driver->lock_);
    // Counted by address, before the packet returns to the pool. The pool may hand out the same
    // address again, so a count of 2 can also come from two separate uses.
    ++driver->freed_[packet];
  }
  NdisFreePacket(packet);
}

// With fail_buffers set the pool is not touched, and the engine sees the same status as when an
// allocation really fails.
NDIS_STATUS FakeDriver::AllocateBuffer(NDIS_HANDLE adapter, UINT length, PNDIS_BUFFER* buffer) {
  FakeDriver* driver = AdapterOf(adapter)->driver;
  *buffer = driver->fail_buffers ? nullptr : driver->NewBuffer(length);
  return *buffer != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void FakeDriver::FreeBuffer(NDIS_HANDLE adapter, PNDIS_BUFFER buffer) { AdapterOf(adapter)->driver->ReleaseBuffer(buffer); }

NDIS_STATUS FakeDriver::QueryInformation(NDIS_HANDLE handle, NDIS_OID oid, PVOID buffer, UINT length, UINT* written,
                                         UINT* needed) {
  FakeAdapter* adapter = AdapterOf(handle);
  auto answer = adapter->answers.find(oid);
  // An OID fails if the test lists it as failing or no answer exists. Only needed is then written;
  // buffer and written keep their contents.
  if (adapter->failing.count(oid) != 0 || answer == adapter->answers.end()) {
    if (needed != nullptr) *needed = 77;
    return NDIS_STATUS_FAILURE;
  }
  UINT size = static_cast<UINT>(answer->second.size());
  // A short buffer gets a cut answer and still success: a 6-byte address read into 4 bytes gives
  // written 4 and needed 6.
  UINT copied = size < length ? size : length;
  std::memcpy(buffer, answer->second.data(), copied);
  if (written != nullptr) *written = copied;
  if (needed != nullptr) *needed = size;
  return NDIS_STATUS_SUCCESS;
}

void FakeDriver::IndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID, UINT) {
  FakeDriver* driver = AdapterOf(adapter)->driver;
  std::lock_guard<std::mutex> guard(driver->lock_);
  driver->statuses_.push_back(status);
}

NDIS_STATUS FakeDriver::IndicateReceive(NDIS_HANDLE adapter, PNDIS_PACKET packet, PVOID context) {
  FakeDriver* driver = AdapterOf(adapter)->driver;
  std::lock_guard<std::mutex> guard(driver->lock_);
  // The bytes are copied now because the packet may be changed or freed before the test looks at
  // the record.
  driver->indicated_.push_back({packet, context, NDIS_GET_PACKET_HEADER_SIZE(packet), Bytes(packet)});
  return driver->indicate_result;
}

void FakeDriver::ReturnPacket(NDIS_HANDLE adapter, PNDIS_PACKET packet) {
  FakeDriver* driver = AdapterOf(adapter)->driver;
  std::lock_guard<std::mutex> guard(driver->lock_);
  // Only noted, not freed: the packet still belongs to whoever made it.
  driver->returned_.push_back(packet);
}

NDIS_STATUS FakeDriver::SendPacket(NDIS_HANDLE handle, PNDIS_PACKET packet, PVOID context) {
  FakeAdapter* adapter = AdapterOf(handle);
  FakeDriver* driver = adapter->driver;
  NDIS_STATUS result;
  {
    // The lock ends with this block. The completion below enters the engine, which may call back
    // into functions that take lock_, and a std::mutex locked twice by one thread would hang.
    std::lock_guard<std::mutex> guard(driver->lock_);
    driver->sent_.push_back({packet, context, NDIS_GET_PACKET_HEADER_SIZE(packet), Bytes(packet)});
    result = driver->send_result;
  }
  // Status values are signed and failures are negative, so success and pending are completed but a
  // refused send is not. The engine gets this completion before its own send call has returned.
  if (driver->complete_inline && result >= 0)
    driver->Table()->driver_send_down_complete(driver->handle_, adapter->context, packet, NDIS_STATUS_SUCCESS);
  return result;
}

void FakeDriver::SendComplete(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status) {
  FakeDriver* driver = AdapterOf(adapter)->driver;
  std::lock_guard<std::mutex> guard(driver->lock_);
  driver->completed_.push_back({packet, status});
}

// Returning a copy lets a test walk the list while other threads add to it; the accessors below
// work alike.
std::vector<FakeDriver::Handed> FakeDriver::Indicated() {
  std::lock_guard<std::mutex> guard(lock_);
  return indicated_;
}
std::vector<FakeDriver::Handed> FakeDriver::Sent() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}
std::vector<PNDIS_PACKET> FakeDriver::Returned() {
  std::lock_guard<std::mutex> guard(lock_);
  return returned_;
}
std::vector<FakeDriver::Completion> FakeDriver::Completed() {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}
std::vector<NDIS_STATUS> FakeDriver::Statuses() {
  std::lock_guard<std::mutex> guard(lock_);
  return statuses_;
}
// Looks the packet up without inserting it, so asking about one never freed gives 0 and leaves the
// map unchanged.
int FakeDriver::FreedCount(PNDIS_PACKET packet) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = freed_.find(packet);
  return found == freed_.end() ? 0 : found->second;
}
// Sums frees rather than addresses: one packet freed once and another address freed twice give 3.
int FakeDriver::TotalFrees() {
  std::lock_guard<std::mutex> guard(lock_);
  int total = 0;
  for (const auto& freed : freed_) total += freed.second;
  return total;
}

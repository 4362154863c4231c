// The shims: how the engine reaches an interface driver, and the adapter properties it asks for.
#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_util.h"
#include "mlib/mstring.h"

namespace {

// Bytes 16 on of a packet's protocol-reserved area belong to the engine: its wrap word.
constexpr UINT kEngineReservedOffset = 16;
// The first byte after the wrap word: 24 where pointers are 8 bytes wide (16 + 8).
// shim_allocate_packet turns down a packet whose reserved area ends before it.
constexpr UINT kEngineReservedEnd = kEngineReservedOffset + sizeof(PNDIS_PACKET);

// Neither the adapter nor its driver is checked for null here, so callers need an adapter that is
// already bound to a driver.
const KVIPSecInterfaceDriverDescriptor& Driver(InterfaceAdapterContext* adapter) {
  return adapter->driver->descriptor;
}

// What one kind of medium implies: the code stored in the adapter info and the OID that asks for
// the current MAC address.
struct MediumQuery {
  std::uint32_t medium_code;
  NDIS_OID mac_oid;
};

// False for an unknown kind, and the query is then left as it was.
bool MediumOf(std::uint32_t medium_kind, MediumQuery* query) {
  switch (medium_kind) {
    case KVIPSEC_MEDIUM_802_3:
      *query = {MEDIUM_CODE_802_3, OID_802_3_CURRENT_ADDRESS};
      return true;
    case KVIPSEC_MEDIUM_802_5:
      *query = {MEDIUM_CODE_802_5, OID_802_5_CURRENT_ADDRESS};
      return true;
    case KVIPSEC_MEDIUM_WAN:
      *query = {MEDIUM_CODE_WAN, OID_WAN_CURRENT_ADDRESS};
      return true;
    default:
      return false;
  }
}

}  // namespace

// The driver's status goes back unchanged.
NDIS_STATUS shim_send_down(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, PVOID send_context) {
  return Driver(adapter).SendPacket(adapter->driver_adapter, packet, send_context);
}

// Hands a received packet to the driver after making sure that its header size is set. A size
// already present is kept; a missing one is worked out from the medium code, which
// shim_get_adapter_properties must have stored before.
NDIS_STATUS shim_indicate_up(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, PVOID receive_context) {
  PNDIS_BUFFER first = nullptr;
  NdisQueryPacket(packet, nullptr, nullptr, &first, nullptr);
  std::uint32_t medium = adapter->adapter_info.medium_code;
  // A packet without buffers has no frame to pass up, even if its header size is set.
  if (first == nullptr) return NdisStatus(0xC0000001u);
  if (NDIS_GET_PACKET_HEADER_SIZE(packet) == 0) {
    if (medium == MEDIUM_CODE_802_3 || medium == MEDIUM_CODE_WAN) {
      // An Ethernet header is 14 bytes: two addresses of 6 and a type of 2. The WAN medium is
      // given the same size.
      NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
    } else if (medium == MEDIUM_CODE_802_5) {
      // Here the size depends on the frame itself: a byte 14 of 0x82 gives 16, any other value,
      // such as 0xAA, gives 14. A frame too short to hold that byte is refused rather than passed
      // up with a guessed size.
      std::uint8_t byte14 = 0;
      if (packet_skip_read(PacketCursor{first, 0}, 14, &byte14, 1) != IPSEC_SUCCESS) return NdisStatus(0xC0000001u);
      NDIS_SET_PACKET_HEADER_SIZE(packet, byte14 == 0x82 ? 16 : 14);
    } else {
      return NdisStatus(0xC0000001u);
    }
  }
  return Driver(adapter).IndicateReceive(adapter->driver_adapter, packet, receive_context);
}

// The driver's ReturnPacket reports nothing that is used here, so the result is fixed.
NDIS_STATUS shim_return_packet(InterfaceAdapterContext* adapter, PNDIS_PACKET packet) {
  Driver(adapter).ReturnPacket(adapter->driver_adapter, packet);
  return NDIS_STATUS_SUCCESS;
}

// The status argument tells the driver how the send ended; the return value says nothing about it.
NDIS_STATUS shim_send_complete(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, NDIS_STATUS status) {
  Driver(adapter).SendComplete(adapter->driver_adapter, packet, status);
  return NDIS_STATUS_SUCCESS;
}

void shim_indicate_status(InterfaceAdapterContext* adapter, NDIS_STATUS status, PVOID buffer, UINT length) {
  Driver(adapter).IndicateStatus(adapter->driver_adapter, status, buffer, length);
}

// Writes the block as 4 bytes of interface index in host order, the adapter's name and a zero
// byte.
NDIS_STATUS shim_get_adapter_id(InterfaceAdapterContext* adapter, const std::uint8_t* /*mac*/,
                                const IPSecEngineIPInfo* ip_info, std::uint8_t* block, std::uint32_t length) {
  // The 5 is the index and the closing zero: a name of length 6 needs 11 bytes, with the index at
  // 0 to 3, the name at 4 to 9 and the zero at 10.
  if (length < static_cast<std::uint32_t>(adapter->name.length) + 5) {
    os_log_printf(OS_LOG_TRACE, 1186, "shim_get_adapter_id: return error_too_small");
    return NDIS_STATUS_SUCCESS;
  }
  std::uint32_t address = 0;
  // The address is only traced and does not enter the block; without IP info it is traced as 0.
  if (ip_info != nullptr) os_memcpy(&address, ip_info->address, sizeof address);
  os_log_printf(OS_LOG_TRACE, 0, "shim_get_adapter_id: 2, ip_address: %08x", address);
  // One atomic load, so an index being changed atomically elsewhere is never seen half written.
  std::uint32_t index = std::atomic_ref<std::uint32_t>(adapter->interface_index).load();
  os_memcpy(block, &index, sizeof index);
  os_memcpy(block + 4, adapter->name.text, adapter->name.length);
  block[4 + adapter->name.length] = 0;
  os_log_printf(OS_LOG_TRACE, 0, "shim_get_adapter_id: 3");
  return NDIS_STATUS_SUCCESS;
}

// The caller's pointer is set only once the packet has passed every check, so it stays null on
// failure.
NDIS_STATUS shim_allocate_packet(IPSecEngineContext* context, PNDIS_PACKET* packet) {
  *packet = nullptr;
  InterfaceAdapterContext* adapter = context->adapter;
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  PNDIS_PACKET made = nullptr;
  NDIS_STATUS status = Driver(adapter).AllocatePacket(adapter->driver_adapter, &made);
  // NDIS error codes have the top bit set and are negative as signed values; success and
  // informational codes pass this test.
  if (status < 0) return status;
  // The engine's wrap word needs its bytes of the protocol-reserved area.
  if (made == nullptr || made->ProtocolReservedLength < kEngineReservedEnd) {
    // A packet with too small a reserved area goes back to the driver, as the caller never learns
    // of it.
    if (made != nullptr) Driver(adapter).FreePacket(adapter->driver_adapter, made);
    return NDIS_STATUS_FAILURE;
  }
  // The area may hold bytes from an earlier use, which would otherwise be read as a wrapped
  // packet's pointer.
  NdisZeroMemory(made->ProtocolReserved + kEngineReservedOffset, sizeof(PNDIS_PACKET));
  *packet = made;
  return NDIS_STATUS_SUCCESS;
}

// Without an adapter there is no driver to take the packet, so the failure means that it was not
// freed.
NDIS_STATUS shim_free_packet(IPSecEngineContext* context, PNDIS_PACKET packet) {
  InterfaceAdapterContext* adapter = context->adapter;
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  Driver(adapter).FreePacket(adapter->driver_adapter, packet);
  return NDIS_STATUS_SUCCESS;
}

// Unlike a packet, a buffer needs no check of its own: the driver fills the caller's pointer and
// its status is the result.
NDIS_STATUS shim_allocate_buffer(IPSecEngineContext* context, PNDIS_BUFFER* buffer, std::uint32_t length) {
  *buffer = nullptr;
  InterfaceAdapterContext* adapter = context->adapter;
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  return Driver(adapter).AllocateBuffer(adapter->driver_adapter, length, buffer);
}

NDIS_STATUS shim_free_buffer(IPSecEngineContext* context, PNDIS_BUFFER buffer) {
  InterfaceAdapterContext* adapter = context->adapter;
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  Driver(adapter).FreeBuffer(adapter->driver_adapter, buffer);
  return NDIS_STATUS_SUCCESS;
}

// Fills the adapter info by asking the driver. A missing description or frame size is replaced by
// a default, but an unknown medium or a failed MAC query fails the call, with the fields set up to
// then left in place.
NDIS_STATUS shim_get_adapter_properties(InterfaceAdapterContext* adapter) {
  const KVIPSecInterfaceDriverDescriptor& driver = Driver(adapter);
  IPSecEngineAdapterInfo& info = adapter->adapter_info;
  UINT written = 0;
  UINT needed = 0;
  // 63 leaves the last byte of the description for the terminator set below, which is needed when
  // the driver fills all the room.
  NDIS_STATUS status =
      driver.QueryInformation(adapter->driver_adapter, OID_GEN_VENDOR_DESCRIPTION, info.description, 63, &written, &needed);
  if (status < 0) {
    os_log_printf(OS_LOG_ERROR, 267, "Failed to fetch adapter_name bytesNeeded=%d", static_cast<int>(needed));
    CopyString(info.description, "kvfl");
  }
  info.description[63] = '\0';

  std::uint32_t frame_size = 0;
  status = driver.QueryInformation(adapter->driver_adapter, OID_GEN_MAXIMUM_FRAME_SIZE, &frame_size, sizeof frame_size,
                                   &written, nullptr);
  if (status < 0) {
    os_log_printf(OS_LOG_ERROR, 1405, "Failed to fetch frame size assuming ethernet size");
    frame_size = 1500;
  }
  info.frame_size = frame_size;

  MediumQuery medium{};
  if (!MediumOf(adapter->medium_kind, &medium)) {
    os_log_printf(OS_LOG_ERROR, 266, "Failed to fetch mac_address");
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  status = driver.QueryInformation(adapter->driver_adapter, medium.mac_oid, info.mac, sizeof info.mac, &written, nullptr);
  // Stored before the MAC status is looked at, so the medium code is known even when that query
  // failed.
  info.medium_code = medium.medium_code;
  // Token ring gives up 10 bytes of the frame size: 4472 becomes 4462, and the assumed 1500
  // becomes 1490. Sizes of 10 or less become 0, since the unsigned subtraction would wrap to a
  // huge value.
  if (adapter->medium_kind == KVIPSEC_MEDIUM_802_5) info.frame_size = info.frame_size > 10 ? info.frame_size - 10 : 0;
  if (status < 0) {
    os_log_printf(OS_LOG_ERROR, 266, "Failed to fetch mac_address");
    return status;
  }
  return NDIS_STATUS_SUCCESS;
}

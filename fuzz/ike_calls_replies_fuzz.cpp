// The IKE service's engine control calls reading replies: the first byte picks a call, the rest is
// the reply to its first exchange (a reply past the offered room fails the call, as the transport
// does); a handle that a call hands out is given back; every later exchange (a give-back, the next step of a flush) gets a 4-byte success.
#include <cstddef>
#include <cstdint>

#include "q2control/client/ike/ikecalls.h"
#include "scripted_replies.h"

namespace {

using namespace q2control;

Q2ControlRPCClientContext* Context() {
  static Q2ControlRPCClientContext* context = [] {
    kvfuzz::g_replies.only_first = true;
    return kvfuzz::MakeScriptedContext();
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 0x4000) return 0;
  Q2ControlRPCClientContext* context = Context();
  kvfuzz::g_replies.Script(data + 1, size - 1);
  Q2EngineHandle engine{};
  engine.tag = kEngineHandleTag;
  engine.engine_handle = 0x11;
  engine.spd_handle = 0x22;
  engine.sad_handle = 0x21;
  engine.event_engine_handle = 0x25;
  engine.audit_handle = 0x23;
  engine.owner = context;
  SPDSelector selector{};
  SAIndex sas[2] = {};
  SADescription description{};
  SPDEntryInfo* entry = nullptr;
  SABundleInfo* bundle = nullptr;
  SAEntryInfo* sa = nullptr;
  EngineEvent event;
  AuditRecord record;
  IPSecEngineVersion version;
  std::uint8_t buffer[600];
  std::uint32_t length = 0;
  switch (data[0] % 12) {
    case 0:
      SPD_enumerate(&entry, &engine, kSPDInbound, nullptr);
      if (entry != nullptr) SPDEntry_release(&engine, entry);
      break;
    case 1:
      SPD_insert(&engine, kSPDOutbound, &selector, kSPDActionProtect, 1, nullptr, &entry);
      if (entry != nullptr) SPD_delete(&engine, entry);
      break;
    case 2:
      SABundle_enumerate(&bundle, &engine, nullptr, nullptr);
      if (bundle != nullptr) {
        for (std::uint32_t i = 0; i < bundle->sa_count; ++i) length += bundle->sa_list[i].spi;
        SABundleEntry_release(&engine, bundle);
      }
      break;
    case 3: {
      Q2SPDEntryHandle owner{kTagSPDEntry, 0x31, {}};
      SABundle_insert(&engine, &owner.entry, &selector, sas, 2, 1, nullptr, &bundle);
      if (bundle != nullptr) SABundle_delete(&engine, bundle);
      break;
    }
    case 4:
      SAD_enumerate(&sa, &engine, nullptr);
      if (sa != nullptr) SADEntry_release(&engine, sa);
      break;
    case 5:
      SAD_lookup(&sa, &engine, &sas[0]);
      if (sa != nullptr) SAD_delete(&engine, sa);
      break;
    case 6:
      SAD_insert_sa(&engine, &description, 1, &sa);
      if (sa != nullptr) SADEntry_release(&engine, sa);
      break;
    case 7:
      EventEngine_get_next_event(&engine, &event);
      AuditEngine_fetch_next_entry(&engine, &record);
      break;
    case 8:
      IPSecEngine_get_version(context, &version);
      break;
    case 9:
      IPSec_get_parameter(context, 0, buffer, &length, 64);
      break;
    case 10:
      IPSec_get_log_message(context, buffer, &length, sizeof buffer);
      break;
    default:
      SPD_flush(&engine, kSPDBothDirections);
      SAD_flush(&engine);
      break;
  }
  return 0;
}

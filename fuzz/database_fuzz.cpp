// libFuzzer target: native records as a control client sends them. The first 216 bytes are an SA
// description for SAD_insert_sa; the rest is read as 36-byte selectors, alternately inserted as
// policies (the first byte after each picks direction and action) and checked as packets with an
// SA path taken from the bytes that follow.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvtp/db/audit_engine.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EventEngine* events = nullptr;
  AuditEngine* audit = nullptr;
  SAD* sad = nullptr;
  SPD* spd = nullptr;
  if (EventEngine_create(&events, 20) != 0 || AuditEngine_create(&audit, 20, events) != 0 ||
      SAD_create(&sad, nullptr, audit, events) != 0 || SPD_create(&spd) != 0)
    __builtin_trap();

  if (size >= sizeof(SADescription)) {
    SADescription description;
    std::memcpy(&description, data, sizeof description);
    SADEntry* entry = nullptr;
    if (SAD_insert_sa(sad, &description, 1, &entry) == 0) {
      SADEntry* found = nullptr;
      if (SAD_lookup(&found, sad, &description.index) != 0 || found != entry) __builtin_trap();
      SADEntry_release(sad, found);
      SAD_tick(sad, ~std::uint64_t{0} / 2);
      SAD_delete(sad, entry);
    }
    data += sizeof description;
    size -= sizeof description;
  }

  bool insert = true;
  while (size >= sizeof(Selector) + 1) {
    Selector selector;
    std::memcpy(&selector, data, sizeof selector);
    std::uint8_t choice = data[sizeof selector];
    data += sizeof selector + 1;
    size -= sizeof selector + 1;
    if (insert) {
      SPDEntry* entry = nullptr;
      if (SPD_insert(spd, choice & 1, &selector, (choice >> 1) % 3, 0, nullptr, &entry) == 0) {
        sa_index reference{choice, {10, 0, 0, 1}, static_cast<std::uint32_t>(choice >> 6) + 1};
        SABundle_insert(spd, entry, &selector, &reference, 1, 0, nullptr, nullptr);
        SPDEntry_release(spd, entry);
      }
    } else {
      std::uint32_t levels = choice % 8;
      sa_index path[8] = {};
      std::size_t bytes = levels * sizeof(sa_index) <= size ? levels * sizeof(sa_index) : size;
      std::memcpy(path, data, bytes);
      SPDEntry* entry = nullptr;
      SABundleEntry* bundle = nullptr;
      std::uint32_t entry_event = 0;
      std::uint32_t bundle_event = 0;
      SPD_check_inbound(&entry, &bundle, spd, &selector, path, levels, &entry_event, &bundle_event, 0);
      SABundleEntry_release(spd, bundle);
      SPDEntry_release(spd, entry);
      SPD_lookup(&entry, &bundle, spd, &selector, &entry_event, &bundle_event, 0);
      SABundleEntry_release(spd, bundle);
      SPDEntry_release(spd, entry);
    }
    insert = !insert;
  }

  SPD_destroy(spd);
  SAD_destroy(sad);
  AuditEngine_destroy(audit);
  EventEngine_destroy(events);
  return 0;
}

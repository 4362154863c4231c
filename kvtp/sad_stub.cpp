// The SAD as the engine context needs it so far: an empty database.
#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"
#include "kvtp/sad.h"

struct SAD {
  SADStatistics statistics;
  CryptoLib* crypto;
  AuditEngine* audit;
  EventEngine* events;
};

std::uint32_t SAD_create(SAD** sad, CryptoLib* crypto, AuditEngine* audit, EventEngine* events) {
  auto* made = static_cast<SAD*>(os_malloc(sizeof(SAD)));
  if (made == nullptr) return IPSEC_NO_MEMORY;
  os_memzero(made, sizeof *made);
  made->crypto = crypto;
  made->audit = audit;
  made->events = events;
  *sad = made;
  return IPSEC_SUCCESS;
}

void SAD_destroy(SAD* sad) { os_free(sad); }

std::uint32_t SAD_tick(SAD* /*sad*/, std::uint64_t /*now*/) { return IPSEC_SUCCESS; }

void SAD_get_statistics(SAD* sad, SADStatistics* statistics) { *statistics = sad->statistics; }

std::uint32_t SADEntry_release(SAD* /*sad*/, SADEntry* /*entry*/) { return IPSEC_SUCCESS; }

// kvfw's own part of the filter: its rule buffer.
#include "kvfw/filter/packet_filter.h"

const std::size_t kvfw::kImDriverRuleBufferSize = 0x6000;

// IP Helper's calls over the chosen back end, and the in-memory back end.
#include "iphlpapi/iphlpapi.h"

#include <algorithm>
#include <tuple>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "iphlpapi/backend.h"

namespace iphlpapi {
namespace {

// Answers the IP Helper calls by checking arguments, then any failure a test has set, and passing
// the work to the back end that Current picks. A null g_backend means the in-memory one, so that
// is the default until UseNetlink stores another. The two list calls first copy the back end's
// data into a local vector, then measure it, and fill the caller's buffer only when it is large
// enough. MemoryBackend guards its table, adapter list and change counters with one mutex, and its
// waiting call sleeps on a condition variable that SetAdapters and Cancel signal.
int PrefixLength(DWORD mask) { return __builtin_popcount(mask); }

class MemoryBackend final : public Backend {
 public:
  DWORD Routes(std::vector<MIB_IPFORWARDROW>& rows) override {
    std::lock_guard<std::mutex> hold(lock_);
    rows = table_;
    return kNoError;
  }
  DWORD Best(DWORD destination, MIB_IPFORWARDROW& best) override {
    std::lock_guard<std::mutex> hold(lock_);
    const MIB_IPFORWARDROW* chosen = nullptr;
    for (const MIB_IPFORWARDROW& row : table_) {
      if ((destination & row.dwForwardMask) != (row.dwForwardDest & row.dwForwardMask)) continue;
      if (chosen == nullptr || PrefixLength(row.dwForwardMask) > PrefixLength(chosen->dwForwardMask) ||
          (PrefixLength(row.dwForwardMask) == PrefixLength(chosen->dwForwardMask) &&
           row.dwForwardMetric1 < chosen->dwForwardMetric1))
        chosen = &row;
    }
    if (chosen == nullptr) return kErrorNotFound;
    best = *chosen;
    return kNoError;
  }
  DWORD Create(const MIB_IPFORWARDROW& row) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (const MIB_IPFORWARDROW& present : table_)
      if (SameRoute(present, row)) return kErrorObjectExists;
    table_.push_back(row);
    return kNoError;
  }
  DWORD Set(const MIB_IPFORWARDROW& row) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (MIB_IPFORWARDROW& present : table_) {
      if (!SameRoute(present, row)) continue;
      // The whole row is replaced, not just its metric. Its four key fields are equal already, so
      // this cannot create a duplicate.
      present = row;
      return kNoError;
    }
    return kErrorNotFound;
  }
  DWORD Delete(const MIB_IPFORWARDROW& row) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (!SameRoute(*it, row)) continue;
      table_.erase(it);
      return kNoError;
    }
    return kErrorNotFound;
  }
  DWORD Adapters(std::vector<AdapterRecord>& adapters) override {
    std::lock_guard<std::mutex> hold(lock_);
    adapters = adapters_;
    return kNoError;
  }
  DWORD WaitAddressChange() override {
    // A change made since the last wait returned counts, so none falls between two waits.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return cancels_ != 0 || changes_ != seen_; });
    // A cancel is tested before a change and leaves seen_ as it was, so a change pending at that
    // moment is reported by the next wait.
    if (cancels_ != 0) {
      --cancels_;
      return kErrorOperationAborted;
    }
    seen_ = changes_;
    return kNoError;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> hold(lock_);
    // Set to 1 rather than counted up, so two cancels made before a wait end one wait, not two.
    cancels_ = 1;
    changed_.notify_all();
  }
  void ClearCancel() override {
    std::lock_guard<std::mutex> hold(lock_);
    cancels_ = 0;
  }

  void SetAdapters(const std::vector<AdapterRecord>& adapters) {
    std::lock_guard<std::mutex> hold(lock_);
    adapters_ = adapters;
    ++changes_;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    table_.clear();
    adapters_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<MIB_IPFORWARDROW> table_;
  std::vector<AdapterRecord> adapters_;
  // changes_ counts the SetAdapters calls, and seen_ is its value when a wait last reported a
  // change. Three calls between two waits give one return, since seen_ jumps straight to the
  // current count.
  std::uint64_t changes_ = 0;
  std::uint64_t seen_ = 0;
  int cancels_ = 0;
};

MemoryBackend& Memory() {
  static MemoryBackend* backend = new MemoryBackend;  // kept to the end: a watch may wait on it
  return *backend;
}

std::atomic<Backend*> g_backend{nullptr};

// The failures a test has set, one per fake::Call; they stand in for the in-memory back end only.
constexpr int kCalls = static_cast<int>(fake::Call::kAdapters) + 1;
std::atomic<DWORD> g_failures[kCalls] = {};

// The error a call is to answer instead of its work (kNoError: none).
DWORD Failure(fake::Call call) {
  // While another back end is in use, the failures set are ignored but kept; they act again after
  // UseMemory.
  if (g_backend.load() != nullptr) return kNoError;
  return g_failures[static_cast<int>(call)].load();
}

Backend& Current() {
  Backend* backend = g_backend.load();
  return backend != nullptr ? *backend : Memory();
}

bool Before(const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
  auto key = [](const MIB_IPFORWARDROW& r) {
    return std::make_tuple(ntohl(r.dwForwardDest), ntohl(r.dwForwardMask), ntohl(r.dwForwardNextHop),
                           r.dwForwardIfIndex);
  };
  return key(a) < key(b);
}

void Dotted(DWORD address, char* text) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, DWORD* size, BOOL order) {
  if (size == nullptr) return kErrorInvalidParameter;
  std::vector<MIB_IPFORWARDROW> rows;
  DWORD error = Current().Routes(rows);
  if (error != kNoError) return error;
  // Two rows need 4 + 2 × 56 = 116 bytes, an empty table 4. The rows are read afresh on each call,
  // so the table may have grown since the size query; a caller must be ready for
  // kErrorInsufficientBuffer again.
  DWORD needed = static_cast<DWORD>(sizeof(DWORD) + rows.size() * sizeof(MIB_IPFORWARDROW));
  if (table == nullptr || *size < needed) {
    if (DWORD failure = Failure(fake::Call::kForwardTableSize); failure != kNoError) return failure;
    *size = needed;
    return kErrorInsufficientBuffer;
  }
  if (DWORD failure = Failure(fake::Call::kForwardTableRead); failure != kNoError) return failure;
  if (order) std::stable_sort(rows.begin(), rows.end(), Before);
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IPFORWARDROW));
  return kNoError;
}

DWORD GetBestRoute(DWORD destination, DWORD /*source*/, MIB_IPFORWARDROW* best) {
  if (best == nullptr) return kErrorInvalidParameter;
  if (DWORD failure = Failure(fake::Call::kBestRoute); failure != kNoError) return failure;
  return Current().Best(destination, *best);
}

DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  if (DWORD failure = Failure(fake::Call::kCreate); failure != kNoError) return failure;
  return Current().Create(*row);
}

DWORD SetIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  if (DWORD failure = Failure(fake::Call::kSet); failure != kNoError) return failure;
  return Current().Set(*row);
}

DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  if (DWORD failure = Failure(fake::Call::kDelete); failure != kNoError) return failure;
  return Current().Delete(*row);
}

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* adapters, DWORD* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  if (DWORD failure = Failure(fake::Call::kAdapters); failure != kNoError) return failure;
  std::vector<AdapterRecord> records;
  DWORD error = Current().Adapters(records);
  if (error != kNoError) return error;
  // Loopback goes before the size is worked out, so a list of nothing else gives kErrorNoData
  // rather than a size of 0.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const AdapterRecord& r) { return r.type == kAdapterLoopback; }),
                records.end());
  if (records.empty()) return kErrorNoData;
  DWORD needed = static_cast<DWORD>(records.size() * sizeof(IP_ADAPTER_INFO));
  if (adapters == nullptr || *size < needed) {
    *size = needed;
    return kErrorBufferOverflow;
  }
  std::memset(adapters, 0, needed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AdapterRecord& r = records[i];
    IP_ADAPTER_INFO& a = adapters[i];
    // The chain points into the caller's own buffer, so it breaks if the records are copied
    // elsewhere without setting Next again.
    a.Next = i + 1 < records.size() ? &adapters[i + 1] : nullptr;
    a.ComboIndex = r.index;
    std::snprintf(a.AdapterName, sizeof a.AdapterName, "%s", r.name.c_str());
    std::snprintf(a.Description, sizeof a.Description, "%s", r.description.c_str());
    // A hardware address longer than the 8-byte field is cut, so that the copy stays inside it.
    a.AddressLength = static_cast<UINT>(std::min<std::size_t>(r.mac.size(), sizeof a.Address));
    std::memcpy(a.Address, r.mac.data(), a.AddressLength);
    a.Index = r.index;
    a.Type = r.type;
    Dotted(r.address, a.IpAddressList.IpAddress.String);
    Dotted(r.mask, a.IpAddressList.IpMask.String);
    a.CurrentIpAddress = r.address != 0 ? &a.IpAddressList : nullptr;
    Dotted(0, a.GatewayList.IpAddress.String);
    Dotted(0, a.GatewayList.IpMask.String);
  }
  return kNoError;
}

DWORD NotifyAddrChange(HANDLE* handle, void* overlapped) {
  if (handle != nullptr || overlapped != nullptr) return kErrorInvalidParameter;
  return Current().WaitAddressChange();
}

void CancelNotifyAddrChange() { Current().Cancel(); }
void ClearNotifyAddrChangeCancel() { Current().ClearCancel(); }

// Switching swaps the pointer only: the in-memory rows stay, and a wait already running remains on
// its old back end. CancelNotifyAddrChange would then reach the new one, so end a running wait
// before switching.
void UseNetlink() { g_backend.store(&NetlinkBackend()); }
void UseMemory() { g_backend.store(nullptr); }

namespace fake {

void SetAdapters(const std::vector<AdapterRecord>& adapters) { Memory().SetAdapters(adapters); }
void Reset() {
  Memory().Reset();
  for (std::atomic<DWORD>& failure : g_failures) failure.store(kNoError);
}

void Fail(Call call, DWORD error) { g_failures[static_cast<int>(call)].store(error); }

}  // namespace fake

}  // namespace iphlpapi

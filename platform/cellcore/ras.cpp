// The RAS phone book and the list of active connections.
#include "cellcore/model.h"

namespace cellcore {

namespace {

// The name given, when it is one RAS can keep (1 to RAS_MaxEntryName characters).
bool EntryName(LPCWSTR name, std::u16string& out) {
  if (name == nullptr) return false;
  std::size_t n = 0;
  while (n <= RAS_MaxEntryName && name[n] != 0) ++n;
  if (n == 0 || n > RAS_MaxEntryName) return false;
  out.assign(name, n);
  return true;
}

}  // namespace

}  // namespace cellcore

DWORD RasGetEntryProperties(LPCWSTR /*phoneBook*/, LPCWSTR entryName, RASENTRY* entry, DWORD* entrySize,
                            BYTE* /*deviceInfo*/, DWORD* deviceInfoSize) {
  using namespace cellcore;
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  std::u16string name;
  const bool named = EntryName(entryName, name);
  Record(m, "RasGetEntryProperties " + Utf8(name) + (entry == nullptr ? " (size)" : ""));
  if (DWORD failure = InjectedFailure(m, fake::Call::kRasGetEntryProperties); failure != 0) return failure;
  if (entrySize == nullptr) return ERROR_INVALID_PARAMETER;
  auto it = named ? m.provisioned.ras_entries.find(name) : m.provisioned.ras_entries.end();
  if (it == m.provisioned.ras_entries.end()) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  if (deviceInfoSize != nullptr) *deviceInfoSize = 0;
  if (entry == nullptr || *entrySize < sizeof(RASENTRY)) {
    *entrySize = sizeof(RASENTRY);
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (entry->dwSize != sizeof(RASENTRY)) return ERROR_INVALID_SIZE;
  *entry = it->second;
  *entrySize = sizeof(RASENTRY);
  return 0;
}

DWORD RasSetEntryProperties(LPCWSTR /*phoneBook*/, LPCWSTR entryName, const RASENTRY* entry, DWORD entrySize,
                            const BYTE* /*deviceInfo*/, DWORD /*deviceInfoSize*/) {
  using namespace cellcore;
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  std::u16string name;
  const bool named = EntryName(entryName, name);
  Record(m, "RasSetEntryProperties " + Utf8(name));
  if (DWORD failure = InjectedFailure(m, fake::Call::kRasSetEntryProperties); failure != 0) return failure;
  if (!named) return ERROR_INVALID_NAME;
  if (entry == nullptr || entrySize < sizeof(RASENTRY) || entry->dwSize != sizeof(RASENTRY)) return ERROR_INVALID_SIZE;
  m.provisioned.ras_entries[name] = *entry;
  return 0;
}

DWORD RasSetEntryDialParams(LPCWSTR /*phoneBook*/, const RASDIALPARAMS* parameters, BOOL removePassword) {
  using namespace cellcore;
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  if (parameters == nullptr || parameters->dwSize != sizeof(RASDIALPARAMS)) {
    Record(m, "RasSetEntryDialParams (bad size)");
    return ERROR_INVALID_SIZE;
  }
  const std::u16string name = FieldText(parameters->szEntryName, RAS_MaxEntryName + 1);
  // The password itself is never recorded.
  Record(m, "RasSetEntryDialParams " + Utf8(name) + " user \"" +
                    Utf8(FieldText(parameters->szUserName, UNLEN + 1)) + "\" password " +
                    (parameters->szPassword[0] != 0 ? "given" : "empty") + " remove " +
                    std::to_string(removePassword));
  if (DWORD failure = InjectedFailure(m, fake::Call::kRasSetEntryDialParams); failure != 0) return failure;
  if (m.provisioned.ras_entries.count(name) == 0) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  RASDIALPARAMS kept = *parameters;
  if (removePassword) std::fill(std::begin(kept.szPassword), std::end(kept.szPassword), u'\0');
  m.provisioned.dial_parameters[name] = kept;
  return 0;
}

DWORD RasEnumConnections(RASCONN* connections, DWORD* size, DWORD* count) {
  using namespace cellcore;
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  Record(m, "RasEnumConnections size " + std::to_string(size != nullptr ? *size : 0));
  if (DWORD failure = InjectedFailure(m, fake::Call::kRasEnumConnections); failure != 0) return failure;
  if (connections == nullptr || size == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  if (*size < sizeof(RASCONN) || connections[0].dwSize != sizeof(RASCONN)) return ERROR_INVALID_SIZE;
  const auto needed = static_cast<DWORD>(m.ras_connections.size() * sizeof(RASCONN));
  *count = static_cast<DWORD>(m.ras_connections.size());
  if (*size < needed) {
    *size = needed;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < m.ras_connections.size(); ++i) {
    connections[i].dwSize = sizeof(RASCONN);
    connections[i].hrasconn = reinterpret_cast<HRASCONN>(m.ras_connections[i].first);
    SetField(connections[i].szEntryName, RAS_MaxEntryName + 1, m.ras_connections[i].second);
  }
  *size = needed;
  return 0;
}

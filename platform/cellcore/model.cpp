// The model's accessors, reset and test failures, and the text helpers of the layer.
#include "cellcore/model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "coredll/fileapi.h"

namespace cellcore {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void SleepMs(DWORD milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};

}  // namespace

Model& TheModel() {
  static Model model;
  return model;
}

Clock& CurrentClock() { return *g_clock.load(); }
void SetClock(Clock* clock) { g_clock.store(clock != nullptr ? clock : &g_system_clock); }

constexpr std::size_t kMaxRecords = 1024;

void Record(Model& model, std::string call) {
  if (model.calls.size() == kMaxRecords) model.calls.pop_front();
  model.calls.push_back(std::move(call));
}

void RecordDocument(Model& model, std::u16string document) {
  if (model.documents.size() == kMaxRecords) model.documents.pop_front();
  model.documents.push_back(std::move(document));
}

DWORD InjectedFailure(Model& model, fake::Call call) {
  auto it = model.failures.find(call);
  return it == model.failures.end() ? 0 : it->second;
}

std::string ProvisionedObject::Parm(const std::string& parm) const {
  std::string value;
  for (const auto& [key, v] : parms) {
    if (key == parm) value = v;
  }
  return value;
}

std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::vector<ProvisionedObject> Networks() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  return m.provisioned.networks;
}

std::vector<ProvisionedObject> ProxyEntries() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  return m.provisioned.proxies;
}

std::vector<ProvisionedObject> VpnEntries() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  return m.provisioned.vpns;
}

bool RasEntry(const std::u16string& name, RASENTRY* entry) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.provisioned.ras_entries.find(name);
  if (it == m.provisioned.ras_entries.end()) return false;
  *entry = it->second;
  return true;
}

bool RasDialParameters(const std::u16string& name, RASDIALPARAMS* parameters) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.provisioned.dial_parameters.find(name);
  if (it == m.provisioned.dial_parameters.end()) return false;
  *parameters = it->second;
  return true;
}

std::vector<std::u16string> RasConnections() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  std::vector<std::u16string> names;
  for (const auto& connection : m.ras_connections) names.push_back(connection.second);
  return names;
}

std::vector<std::string> HeldConnections() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  std::vector<std::string> networks;
  for (const auto& [handle, connection] : m.held) networks.push_back(connection.network);
  return networks;
}

std::vector<std::string> Calls() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  return std::vector<std::string>(m.calls.begin(), m.calls.end());
}

std::vector<std::u16string> Documents() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  return std::vector<std::u16string>(m.documents.begin(), m.documents.end());
}

void SetInternetDestination(DWORD address) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  m.internet_destination = address;
}

void Reset() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  m.provisioned = Provisioned{};
  m.ras_connections.clear();
  m.held.clear();
  m.calls.clear();
  m.documents.clear();
  m.internet_destination = 0;
  m.failures.clear();
  m.vpn_device_ready = false;
}

namespace fake {

void Fail(Call call, DWORD error) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  if (error == 0)
    m.failures.erase(call);
  else
    m.failures[call] = error;
}

void ReadyVpnDevice(bool ready) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  m.vpn_device_ready = ready;
}

void AddRasConnection(const std::u16string& name) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  m.ras_connections.emplace_back(m.next_handle++, name.substr(0, RAS_MaxEntryName));
}

}  // namespace fake

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    coredll::AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = 0xFFFD;
    if (length == 1) {
      c = b;
    } else if (length != 0 && i + length <= text.size()) {
      c = b & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
          c = 0xFFFD;
          length = k;
          break;
        }
        c = (c << 6) | (next & 0x3F);
      }
    } else {
      length = 1;
    }
    i += length;
    if (c >= 0x10000 && c < 0x110000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c < 0x10000 ? c : 0xFFFD);
    }
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::u16string FieldText(const WCHAR* field, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return std::u16string(field, n);
}

void SetField(WCHAR* field, std::size_t capacity, const std::u16string& text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
  std::fill(field + n, field + capacity, u'\0');
}

}  // namespace cellcore

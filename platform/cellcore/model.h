// The layer's one model (private to the layer): what the configuration manager provisioned, the
// RAS phone book and connections, the held Connection Manager connections and the records. Every
// access holds its lock; nothing waits while holding it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cellcore/cellcore.h"

namespace cellcore {

// The objects of one configuration service provider, in the order they were made.
using ObjectList = std::vector<ProvisionedObject>;

struct Provisioned {
  ObjectList networks;
  ObjectList proxies;
  ObjectList vpns;
  std::map<std::u16string, RASENTRY> ras_entries;
  std::map<std::u16string, RASDIALPARAMS> dial_parameters;
};

struct HeldConnection {
  std::string network;     // GUID text
  std::u16string ras_name;  // the RAS connection it made, or empty
};

struct Model {
  std::mutex lock;
  Provisioned provisioned;
  std::vector<std::pair<std::uintptr_t, std::u16string>> ras_connections;
  std::map<std::uintptr_t, HeldConnection> held;
  std::uintptr_t next_handle = 1;
  std::deque<std::string> calls;
  std::deque<std::u16string> documents;
  DWORD internet_destination = 0;
  std::map<fake::Call, DWORD> failures;
  // A VPN entry's device counts as up with the entry's address.
  bool vpn_device_ready = false;
};

Model& TheModel();
Clock& CurrentClock();

// Keeps the record of a call (and the document it was given), the oldest dropped past 1024 of each.
void Record(Model& model, std::string call);
void RecordDocument(Model& model, std::u16string document);

// The failure a test set for the call, or 0 (the model's lock held).
DWORD InjectedFailure(Model& model, fake::Call call);

// Text helpers: UTF-16 and UTF-8 (invalid sequences become U+FFFD), case-insensitive ASCII compare.
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);
bool SameText(const std::string& a, const std::string& b);
// The NUL-terminated text of a fixed field, at most `capacity` units.
std::u16string FieldText(const WCHAR* field, std::size_t capacity);
// Copies the text into a field of `capacity` units, cut to fit with its NUL.
void SetField(WCHAR* field, std::size_t capacity, const std::u16string& text);

}  // namespace cellcore

/*
 * Reaches a token library loaded at run time and turns its calls into three queries: the next
 * token, a token's passcode, and whether a token has a passphrase. Init fills the shared table
 * g_library and must succeed first; until then the queries return KVSTATUS_SOFTID_NOT_LOADED. A
 * query opens the token database, works through Cbuf buffers and closes the database on leaving.
 * Init also registers g_source, through which other code can fetch passcodes, and Cleanup
 * withdraws it before the library is freed.
 */
#include "kvvpn/rsasoftid.h"

#include <cstring>

#include "kvvpn/secidlib.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/xauthguidata.h"

namespace {

constexpr int kTextCapacity = 50;
constexpr int kDigitCapacity = 8;
constexpr int kLastTag = 11;

// The pointers are usable while module stays loaded. module can be set with loaded false, after an
// Init that failed on an entry or on the version; a repeated Init then reuses the module, and
// Cleanup frees it.
struct Library {
  HMODULE module = nullptr;
  SecIDLib_OpenDB_t openDb = nullptr;
  SecIDLib_CloseDB_t closeDb = nullptr;
  SecIDLib_initCbuf_t initCbuf = nullptr;
  SecIDLib_clearCbuf_t clearCbuf = nullptr;
  SecIDLib_freeCbuf_t freeCbuf = nullptr;
  SecIDLib_wcscopyToCbuf_t wcscopyToCbuf = nullptr;
  SecIDLib_GetSeedInfo_t getSeedInfo = nullptr;
  SecIDLib_test_passphrase_t testPassphrase = nullptr;
  SecIDLib_GetPRN_t getPrn = nullptr;
  SecIDLib_GetLibVersion_t getLibVersion = nullptr;
  bool loaded = false;
};
Library g_library;

void Wipe(std::u16string& text) {
  // Writing through volatile keeps the compiler from dropping the zeroing as useless ahead of
  // clear().
  volatile char16_t* at = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) at[i] = 0;
  text.clear();
}

void WipeBytes(void* bytes, std::size_t count) {
  volatile unsigned char* at = static_cast<unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) at[i] = 0;
}

// A counted buffer made by the library, released when it goes out of scope. Its contents are
// wiped first: a buffer may have held a PIN, a passphrase or a passcode.
class Cbuf {
 public:
  explicit Cbuf(int capacity) { g_library.initCbuf(&m_buffer, capacity); }
  ~Cbuf() {
    if (m_buffer.data != nullptr) WipeBytes(m_buffer.data, static_cast<std::size_t>(m_buffer.capacity) * 2);
    g_library.freeCbuf(&m_buffer);
  }
  Cbuf(const Cbuf&) = delete;
  Cbuf& operator=(const Cbuf&) = delete;
  SecIDCbuf* get() { return &m_buffer; }
  void Clear() { g_library.clearCbuf(&m_buffer); }
  // Reads 16-bit units, low byte first, up to a zero unit or the capacity: the hex bytes 41 00 42
  // 00 00 00 give "AB".
  std::u16string Wide() const {
    std::u16string text;
    if (m_buffer.data == nullptr) return text;
    const int units = m_buffer.capacity;
    for (int i = 0; i < units; ++i) {
      const char16_t unit = static_cast<char16_t>(m_buffer.data[2 * i] | (m_buffer.data[2 * i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  // Reads one character per byte, so its limit is twice the capacity: the hex bytes 31 32 00 give
  // "12".
  std::u16string Narrow() const {
    std::u16string text;
    if (m_buffer.data == nullptr) return text;
    const int bytes = m_buffer.capacity * 2;
    for (int i = 0; i < bytes && m_buffer.data[i] != 0; ++i) text.push_back(static_cast<char16_t>(m_buffer.data[i]));
    return text;
  }

 private:
  SecIDCbuf m_buffer{nullptr, 0, 0};
};

// The database is open for the life of this object.
class OpenDatabase {
 public:
  OpenDatabase() = default;
  ~OpenDatabase() { g_library.closeDb(); }
  OpenDatabase(const OpenDatabase&) = delete;
  OpenDatabase& operator=(const OpenDatabase&) = delete;
};

// Widens the name character by character for the wide GetProcAddress, which is right for ASCII
// names. When the lookup fails, entry is left null.
template <typename T>
bool Find(T& entry, const char* name) {
  std::u16string wide(name, name + std::strlen(name));
  entry = reinterpret_cast<T>(GetProcAddress(g_library.module, wide.c_str()));
  return entry != nullptr;
}

class Source final : public C_SoftTokenPasscodeSource {
 public:
  StatusCode GetTokenPasscode(std::int32_t tag, std::u16string pin, std::u16string passphrase, std::u16string& passcode,
                              std::int32_t& seconds) override {
    StatusCode status = 0;
    int left = 0;
    C_RSASoftId::GetTokenPasscode(status, tag, std::move(pin), std::move(passphrase), passcode, left);
    seconds = left;
    return status;
  }
};
Source g_source;

}  // namespace

StatusCode C_RSASoftId::Init(StatusCode& status) {
  g_library.loaded = false;
  if (g_library.module == nullptr) g_library.module = LoadLibraryW(kSoftIdLibraryPath);
  if (g_library.module == nullptr) {
    DebugLogPrintf(0x20, 0, "Failed to load RSA Softid library, e=%08x", static_cast<unsigned>(GetLastError()));
    return status = KVSTATUS_SOFTID_LOAD_FAILED;
  }
  bool found = true;
  const char* missing = nullptr;
  // After the first miss the remaining lookups are skipped, so missing names the first absent
  // entry and the error read below belongs to that lookup.
  auto look = [&](auto& entry, const char* name) {
    if (found && !Find(entry, name)) {
      found = false;
      missing = name;
    }
  };
  look(g_library.openDb, "SecIDLib_OpenDB");
  look(g_library.closeDb, "SecIDLib_CloseDB");
  look(g_library.initCbuf, "SecIDLib_initCbuf");
  look(g_library.clearCbuf, "SecIDLib_clearCbuf");
  look(g_library.freeCbuf, "SecIDLib_freeCbuf");
  look(g_library.wcscopyToCbuf, "SecIDLib_wcscopyToCbuf");
  look(g_library.getSeedInfo, "SecIDLib_GetSeedInfo");
  look(g_library.testPassphrase, "SecIDLib_test_passphrase");
  look(g_library.getPrn, "SecIDLib_GetPRN");
  look(g_library.getLibVersion, "SecIDLib_GetLibVersion");
  if (!found) {
    const unsigned error = static_cast<unsigned>(GetLastError());
    if (std::strcmp(missing, "SecIDLib_OpenDB") == 0)
      DebugLogPrintf(0x20, 0, "Failed To find  SecidLib::SecIDLib_OpenDB e=%08x", error);
    else
      DebugLogPrintf(0x20, 0, "Failed To find  SecidLib::x%s e=%08x", missing, error);
    return status = KVSTATUS_SOFTID_ENTRY_MISSING;
  }
  int major = 0;
  int minor = 0;
  {
    // Uses initCbuf and freeCbuf, so this has to come after the lookups. The version text is not
    // read; major alone decides, so 0.9 is refused and 1.0 accepted.
    Cbuf version(kTextCapacity);
    if (g_library.getLibVersion(&major, &minor, version.get()) != 0) {
      DebugLogPrintf(0x20, 0, "Failed To get RSA SecurID library version");
      return status = KVSTATUS_SOFTID_VERSION_QUERY;
    }
  }
  DebugLogPrintf(0x40, 0, "RSA SecurID library version: %d.%d", major, minor);
  if (major <= 0) {
    DebugLogPrintf(0x20, 0, "Unsupported version of RSA SecurID library, nMajor: %d, nMinor: %d", major, minor);
    return status = KVSTATUS_SOFTID_VERSION_UNSUPPORTED;
  }
  g_library.loaded = true;
  SetSoftTokenPasscodeSource(&g_source);
  return status = 0;
}

void C_RSASoftId::Cleanup() {
  // Withdrawn first, so that no passcode is requested through a library already freed. No Cbuf may
  // be alive at this point, as its destructor calls freeCbuf through the table.
  SetSoftTokenPasscodeSource(nullptr);
  if (g_library.module != nullptr) FreeLibrary(g_library.module);
  g_library = Library{};
}

bool C_RSASoftId::IsLoaded() { return g_library.loaded; }

HMODULE C_RSASoftId::Module() { return g_library.module; }

// Keeps no position of its own: the caller hands back the token found last and the search goes on
// after its tag, or begins at 2 without one. With tags 2 and 5 present, successive calls yield 2,
// then 5, then KVSTATUS_SOFTID_NO_MORE_TOKENS.
StatusCode C_RSASoftId::GetNextToken(StatusCode& status, const RSASoftTokenInfo* previous, RSASoftTokenInfo* next) {
  if (!g_library.loaded) return status = KVSTATUS_SOFTID_NOT_LOADED;
  if (next == nullptr) return status = KVSTATUS_SOFTID_NO_RECORD;
  const int start = previous != nullptr ? previous->iTagId : 1;
  const int opened = g_library.openDb();
  if (opened != 0 && opened != 9) return status = KVSTATUS_SOFTID_OPEN_DB;
  OpenDatabase database;
  Cbuf name(kTextCapacity);
  Cbuf serial(kTextCapacity);
  Cbuf passphrase(kTextCapacity);
  for (int tag = start + 1; tag <= kLastTag; ++tag) {
    name.Clear();
    serial.Clear();
    if (g_library.getSeedInfo(tag, name.get(), serial.get()) != 0) continue;
    next->iTagId = tag;
    next->sName = name.Wide();
    next->sSerialNo = serial.Narrow();
    // A trial with a buffer nothing was copied into: if the library refuses it, the token counts
    // as protected.
    next->bPassphraseProtected = g_library.testPassphrase(tag, passphrase.get()) != 0;
    const std::string nameText(next->sName.begin(), next->sName.end());
    const std::string serialText(next->sSerialNo.begin(), next->sSerialNo.end());
    DebugLogPrintf(0x40, 0, "C_RSASoftId::GetNextToken() Found Tag:%d,Name:%s,SerialNo:%s,PassPhraseProtected:%s", tag,
                   nameText.c_str(), serialText.c_str(), next->bPassphraseProtected ? "True" : "False");
    return status = 0;
  }
  return status = start < 2 ? KVSTATUS_SOFTID_NO_TOKENS : KVSTATUS_SOFTID_NO_MORE_TOKENS;
}

// Takes the PIN and passphrase by value and wipes them on each way out, so a caller that passes
// copies keeps its own strings for a later fetch. passcode is emptied once the library is known to
// be loaded; seconds is written on success alone.
StatusCode C_RSASoftId::GetTokenPasscode(StatusCode& status, int tag, std::u16string pin, std::u16string passphrase,
                                         std::u16string& passcode, int& seconds) {
  struct WipeOnExit {
    std::u16string& pin;
    std::u16string& passphrase;
    ~WipeOnExit() {
      Wipe(pin);
      Wipe(passphrase);
    }
  } wipe{pin, passphrase};
  if (!g_library.loaded) return status = KVSTATUS_SOFTID_NOT_LOADED;
  Wipe(passcode);
  // The PIN goes to the library as one digit value per byte of an eight-byte buffer: a longer
  // PIN or one with other characters cannot be passed.
  if (pin.size() > kDigitCapacity) return status = KVSTATUS_SOFTID_PASSCODE;
  for (char16_t ch : pin)
    if (ch < u'0' || ch > u'9') return status = KVSTATUS_SOFTID_PASSCODE;
  if (g_library.openDb() != 0) return status = KVSTATUS_SOFTID_OPEN_DB;
  OpenDatabase database;
  Cbuf name(kTextCapacity);
  Cbuf serial(kTextCapacity);
  Cbuf phrase(kTextCapacity);
  Cbuf pinDigits(kDigitCapacity);
  Cbuf result(kDigitCapacity);
  g_library.wcscopyToCbuf(phrase.get(), passphrase.c_str());
  if (g_library.getSeedInfo(tag, name.get(), serial.get()) != 0) return status = KVSTATUS_SOFTID_NO_SUCH_TOKEN;
  if (g_library.testPassphrase(tag, phrase.get()) != 0) return status = KVSTATUS_SOFTID_PASSPHRASE;
  // The PIN is right-aligned behind zeros: "1234" gives pad 4 and becomes 0 0 0 0 1 2 3 4, and an
  // empty PIN becomes eight zeros. The bytes hold digit values, not characters.
  const std::size_t pad = kDigitCapacity - pin.size();
  for (std::size_t i = 0; i < kDigitCapacity; ++i)
    pinDigits.get()->data[i] = static_cast<unsigned char>(i < pad ? 0 : pin[i - pad] - u'0');
  // Set by hand, since the digits were written straight into data and not through a copy function
  // of the library.
  pinDigits.get()->length = kDigitCapacity;
  int left = 0;
  if (g_library.getPrn(tag, phrase.get(), 0, pinDigits.get(), result.get(), &left) != 0)
    return status = KVSTATUS_SOFTID_PASSCODE;
  // The eight digit values, leading zeros kept.
  for (int i = 0; i < kDigitCapacity; ++i) {
    const unsigned digit = result.get()->data[i];
    // A value above 9 is no digit. The characters collected so far are wiped, so no partial
    // passcode is returned.
    if (digit > 9) {
      Wipe(passcode);
      return status = KVSTATUS_SOFTID_PASSCODE;
    }
    passcode.push_back(static_cast<char16_t>(u'0' + digit));
  }
  seconds = left;
  return status = 0;
}

// On an error, set is left as it was and the caller must choose its own fallback; the SecurID
// dialog then assumes true and shows the passphrase box.
StatusCode C_RSASoftId::IsPassphraseSet(StatusCode& status, int tag, bool& set) {
  if (!g_library.loaded) return status = KVSTATUS_SOFTID_NOT_LOADED;
  if (g_library.openDb() != 0) return status = KVSTATUS_SOFTID_OPEN_DB;
  OpenDatabase database;
  Cbuf name(kTextCapacity);
  Cbuf serial(kTextCapacity);
  Cbuf passphrase(kTextCapacity);
  if (g_library.getSeedInfo(tag, name.get(), serial.get()) != 0) return status = KVSTATUS_SOFTID_NO_SUCH_TOKEN;
  set = g_library.testPassphrase(tag, passphrase.get()) != 0;
  return status = 0;
}

// A stand-in for the RSA SecurID software-token library, for tests. Its token database is the
// text file "SecIdLib.tokens" beside the library, read at every SecIDLib_OpenDB:
//   version MAJOR MINOR         the version it reports (default 1 0); "version fail" fails the query
//   opendb RESULT               what SecIDLib_OpenDB returns (default 0)
//   token TAG SEED NAME SERIAL [PASSPHRASE]
//   fixed TAG DIGITS            the passcode of that token is always DIGITS (eight digits)
// A passcode depends on the seed, the PIN digits, the passphrase and the 60-second time step; the
// time is the host's unless the test sets it through KvSecIdTest_SetTime. One entry point can be
// left out at build time (KV_SECID_LEAVE_OUT) to stand for a broken installation.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "kvvpn/secidlib.h"

// Exported C calls over one process-wide token database, with a single mutex around its state.
// Opening the database replaces the token map from the text file and decides whether lookups may
// succeed, so the seed, passphrase and passcode calls fail before an open and after a close. The
// version query reads the file by itself and needs no open. Results travel in caller-owned
// buffers, whose capacity counts 16-bit units while their length counts bytes.
#define KV_SECID_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kStep = 60;

struct Token {
  std::string seed;
  std::string name;
  std::string serial;
  std::string passphrase;
  std::string fixed;
};

struct Database {
  int major = 1;
  int minor = 0;
  bool versionFails = false;
  int openResult = 0;
  std::map<int, Token> tokens;
};

// Guards the three variables below. Find and Now read them without locking, so their callers must
// hold it; locking again inside them would deadlock, as std::mutex is not recursive.
std::mutex g_lock;
Database g_database;
bool g_open = false;
// Negative means the host's clock; 0 is a valid set time.
long long g_time = -1;

// Asks the loader which object holds this very function, so the working directory plays no part
// unless the loader's path has no slash. On failure the path is empty, the file does not open and
// Read returns its defaults.
std::string TokenFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TokenFile), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/SecIdLib.tokens";
}

Database Read() {
  Database database;
  std::ifstream in(TokenFile());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "version") {
      std::string major;
      words >> major;
      if (major == "fail") {
        database.versionFails = true;
      } else {
        database.major = std::atoi(major.c_str());
        words >> database.minor;
      }
    } else if (kind == "opendb") {
      words >> database.openResult;
    } else if (kind == "token") {
      int tag = 0;
      Token token;
      words >> tag >> token.seed >> token.name >> token.serial >> token.passphrase;
      // The whole entry is replaced, an earlier "fixed" value included, so a "fixed" line has to
      // follow its token's line.
      database.tokens[tag] = token;
    } else if (kind == "fixed") {
      int tag = 0;
      std::string digits;
      words >> tag >> digits;
      database.tokens[tag].fixed = digits;
    }
  }
  return database;
}

// The pointer leads into g_database, which the next open overwrites: use it only while g_lock is
// held.
const Token* Find(int tag) {
  const auto found = g_database.tokens.find(tag);
  return g_open && found != g_database.tokens.end() ? &found->second : nullptr;
}

// Takes the bytes as little-endian 16-bit units and drops an odd last byte. Units from 0x80 up
// become '?': 61 00 E9 00 gives "a?". A null buffer gives the empty text, which matches a token
// without a passphrase.
std::string PassphraseOf(const SecIDCbuf* buffer) {
  std::string text;
  if (buffer == nullptr || buffer->data == nullptr) return text;
  for (int at = 0; at + 1 < buffer->length; at += 2) {
    const unsigned unit = buffer->data[at] | (buffer->data[at + 1] << 8);
    text.push_back(static_cast<char>(unit < 0x80 ? unit : '?'));
  }
  return text;
}

// Cuts silently at the buffer's room: a capacity of 4 holds 8 bytes. The caller has checked that
// data is not null.
void Put(SecIDCbuf* buffer, const void* bytes, int count) {
  const int room = buffer->capacity * 2;
  if (count > room) count = room;
  std::memcpy(buffer->data, bytes, static_cast<std::size_t>(count));
  buffer->length = count;
}

// Calls are chained by passing the last result back in, so the order of the inputs changes the
// outcome. It is unused when GetPRN is left out of the build, hence the attribute.
[[maybe_unused]] std::uint64_t Mix(std::uint64_t hash, const void* bytes, std::size_t count) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= at[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

[[maybe_unused]] long long Now() { return g_time >= 0 ? g_time : static_cast<long long>(std::time(nullptr)); }

}  // namespace

KV_SECID_EXPORT void KvSecIdTest_SetTime(long long seconds) {
  std::lock_guard hold(g_lock);
  g_time = seconds;
}

#ifndef KV_SECID_LEAVE_OUT_OpenDB
KV_SECID_EXPORT int SecIDLib_OpenDB() {
  std::lock_guard hold(g_lock);
  g_database = Read();
  // Results 0 and 9 both leave the database usable; after any other result the tokens are loaded
  // but Find refuses them.
  g_open = g_database.openResult == 0 || g_database.openResult == 9;
  return g_database.openResult;
}
#endif

KV_SECID_EXPORT int SecIDLib_CloseDB() {
  std::lock_guard hold(g_lock);
  g_open = false;
  return 0;
}

KV_SECID_EXPORT int SecIDLib_initCbuf(SecIDCbuf* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 1;
  buffer->data = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(capacity), 2));
  buffer->capacity = buffer->data != nullptr ? capacity : 0;
  buffer->length = 0;
  return buffer->data != nullptr ? 0 : 1;
}

KV_SECID_EXPORT int SecIDLib_clearCbuf(SecIDCbuf* buffer) {
  if (buffer == nullptr || buffer->data == nullptr) return 1;
  std::memset(buffer->data, 0, static_cast<std::size_t>(buffer->capacity) * 2);
  buffer->length = 0;
  return 0;
}

KV_SECID_EXPORT int SecIDLib_freeCbuf(SecIDCbuf* buffer) {
  if (buffer == nullptr) return 1;
  if (buffer->data != nullptr) std::memset(buffer->data, 0, static_cast<std::size_t>(buffer->capacity) * 2);
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = 0;
  buffer->length = 0;
  return 0;
}

KV_SECID_EXPORT int SecIDLib_wcscopyToCbuf(SecIDCbuf* buffer, const char16_t* text) {
  if (buffer == nullptr || buffer->data == nullptr || text == nullptr) return 1;
  std::size_t count = 0;
  while (text[count] != 0) ++count;
  unsigned char bytes[2 * 64];
  // Longer text is cut to what the array above holds. No terminator is copied, since PassphraseOf
  // would keep it as a character and the comparison would fail.
  if (count > 64) count = 64;
  for (std::size_t i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  Put(buffer, bytes, static_cast<int>(2 * count));
  return 0;
}

KV_SECID_EXPORT int SecIDLib_GetSeedInfo(int tag, SecIDCbuf* name, SecIDCbuf* serial) {
  std::lock_guard hold(g_lock);
  const Token* token = Find(tag);
  if (token == nullptr || name == nullptr || serial == nullptr || name->data == nullptr || serial->data == nullptr)
    return 1;
  // The name goes out as 16-bit units and the serial as single bytes, both with their terminator
  // counted: "abc" has length 8, "123" has length 4.
  std::u16string wide(token->name.begin(), token->name.end());
  wide.push_back(0);
  Put(name, wide.data(), static_cast<int>(wide.size() * 2));
  std::string narrow = token->serial;
  narrow.push_back(0);
  Put(serial, narrow.data(), static_cast<int>(narrow.size()));
  return 0;
}

KV_SECID_EXPORT int SecIDLib_test_passphrase(int tag, SecIDCbuf* passphrase) {
  std::lock_guard hold(g_lock);
  const Token* token = Find(tag);
  if (token == nullptr) return 1;
  return PassphraseOf(passphrase) == token->passphrase ? 0 : 1;
}

#ifndef KV_SECID_LEAVE_OUT_GetPRN
// Returns 1 for an unknown token or unusable arguments and 2 for a wrong passphrase; the outputs
// are written only on success.
KV_SECID_EXPORT int SecIDLib_GetPRN(int tag, SecIDCbuf* passphrase, int /*mode*/, SecIDCbuf* pin, SecIDCbuf* result,
                                    int* seconds) {
  std::lock_guard hold(g_lock);
  const Token* token = Find(tag);
  if (token == nullptr || pin == nullptr || pin->data == nullptr || result == nullptr || result->data == nullptr ||
      result->capacity * 2 < 8 || seconds == nullptr)
    return 1;
  const std::string phrase = PassphraseOf(passphrase);
  if (phrase != token->passphrase) return 2;
  const long long now = Now();
  unsigned char digits[8];
  // A fixed code of any other length is ignored and the computed one is used. Digits are stored as
  // values 0 to 9, not as characters.
  if (token->fixed.size() == 8) {
    for (int i = 0; i < 8; ++i) digits[i] = static_cast<unsigned char>(token->fixed[i] - '0');
  } else {
    // At time 119 the step is 1 with 1 second left; at 120 it is 2 with 60 left.
    const long long step = now / kStep;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    hash = Mix(hash, token->seed.data(), token->seed.size());
    hash = Mix(hash, pin->data, 8);
    hash = Mix(hash, phrase.data(), phrase.size());
    hash = Mix(hash, &step, sizeof step);
    std::uint64_t code = hash % 100000000ull;
    // Filled from the last digit back, so short codes get leading zeros: 1234 becomes 0 0 0 0 1 2
    // 3 4.
    for (int i = 7; i >= 0; --i) {
      digits[i] = static_cast<unsigned char>(code % 10);
      code /= 10;
    }
  }
  Put(result, digits, 8);
  *seconds = static_cast<int>(kStep - now % kStep);
  return 0;
}
#endif

KV_SECID_EXPORT int SecIDLib_GetLibVersion(int* major, int* minor, SecIDCbuf* buffer) {
  std::lock_guard hold(g_lock);
  // A local copy, so the query leaves the open database and its tokens as they were.
  const Database database = Read();
  if (database.versionFails || major == nullptr || minor == nullptr) return 1;
  *major = database.major;
  *minor = database.minor;
  if (buffer != nullptr && buffer->data != nullptr) {
    const std::string text = std::to_string(database.major) + "." + std::to_string(database.minor);
    Put(buffer, text.c_str(), static_cast<int>(text.size() + 1));
  }
  return 0;
}

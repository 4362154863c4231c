// kvstoreadmin: writes the policy store's administrator account for a host program into the
// device registry, before the program first starts the IKE service.
//
//   kvstoreadmin --program NAME --user USER [--log-level LEVEL]
//                                               (the password is the first line of stdin)
//
// The IKE service keeps the account below the module key of the program that hosts it
// ("SOFTWARE\Kestrova\VPN\<program>"), so NAME is that program's file name (kvconnect, kvvpn).
// A new account gets a fresh master key wrapped under the password; an account that exists
// already is only checked against the password. The registry is the one of the device root
// ($KV_DEVICE_ROOT). --log-level also sets the threshold of the application log
// ("Windows\KestrovaVPNLogs\kvvpn_Log.txt": 0x20 errors, 0x40 steps, 0x60 everything), of the
// packet engine's ("kvfl_Log.txt" there) and of the program's module log. Exit status 0 when the account holds the password, 1 otherwise, 2 for a
// usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "mlib/debuglog.h"
#include "mlib/registry.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "q2ike/system/administratorlogon.h"

namespace {

// The packet engine's log: its key (the engine keeps it apart from the application's).
constexpr const char* kEngineLogKey = "SOFTWARE\\Kestrova\\VPN\\kvfl";

constexpr const char* kUsage =
    "usage: kvstoreadmin --program NAME --user USER [--log-level LEVEL]\n"
    "Writes the policy store's administrator account of the host program NAME into the device\n"
    "registry ($KV_DEVICE_ROOT); the password is read as the first line of standard input.\n";

// Reads one line of stdin without its end; false at once on end of input.
bool ReadPassword(std::string& password) {
  password.clear();
  for (int c; (c = std::getchar()) != EOF;) {
    if (c == '\n') return true;
    password.push_back(static_cast<char>(c));
  }
  return !password.empty();
}

// The threshold ("LogLevel") of a log kept below HKEY_LOCAL_MACHINE at the key path.
bool SetLogKeyLevel(const char* keyPath, DWORD level) {
  std::u16string name;
  for (const char* c = keyPath; *c != '\0'; ++c) name += static_cast<char16_t>(*c);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const LONG set = RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

// The application log's threshold, the packet engine's and the program's module log's.
bool SetLogLevel(DWORD level) {
  return SetLogKeyLevel(kDebugLogKey, level) && SetLogKeyLevel(kEngineLogKey, level) &&
         WriteRegistryDWORD(TStringRef("mLib/LogLevel"), level) >= 0;
}

void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  std::string user;
  long logLevel = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (arg == "--log-level" && i + 1 < argc) {
      char* end = nullptr;
      logLevel = std::strtol(argv[++i], &end, 0);
      if (end == nullptr || *end != '\0' || logLevel < 0 || logLevel > 255) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (program.empty() || user.empty() || program.find_first_of("/\\") != std::string::npos) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string password;
  if (!ReadPassword(password) || password.empty()) {
    std::fputs("kvstoreadmin: no password on standard input\n", stderr);
    return 1;
  }
  // The account lives below the host program's module key, as the service will look for it.
  if (SetModulePath(("\\Windows\\" + program).c_str()) < 0 || CreateGlobalLog() < 0 ||
      mCrypto::CryptoLib::Initialize() < 0) {
    Wipe(password);
    std::fputs("kvstoreadmin: the base or crypto library did not start\n", stderr);
    return 1;
  }
  if (logLevel >= 0 && !SetLogLevel(static_cast<DWORD>(logLevel))) {
    Wipe(password);
    std::fputs("kvstoreadmin: the log level was not written\n", stderr);
    return 1;
  }
  const StatusCode status = q2ikesystem::AdministratorLogon(user.c_str(), password.c_str(), nullptr);
  Wipe(password);
  q2ikesystem::ClearAdministratorState();
  mCrypto::CryptoLib::Terminate();
  DestroyGlobalLog();
  if (status < 0) {
    std::fprintf(stderr, "kvstoreadmin: the account %s of %s %s (status %d)\n", user.c_str(), program.c_str(),
                 status == -24 ? "exists with another password" : "was not written", static_cast<int>(status));
    return 1;
  }
  std::printf("kvstoreadmin: administrator account %s of %s ready\n", user.c_str(), program.c_str());
  return 0;
}

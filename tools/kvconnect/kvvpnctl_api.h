// The control library's twelve exports as kvconnect calls them, with the names of their results
// and connection states for printing.
#pragma once

#include <cstdint>

using KVResult = std::int32_t;
using KVConnectionState = std::int32_t;
using KVSessionStatus = std::int32_t;

// The values given here are also positions in the tables below: 15 picks "KV_ERR_NOT_CONNECTED" in
// ResultName, and 12 and 13 pick "failed" and "connected" in ConnectionStateName. Change a number
// and its table entry together.
inline constexpr KVResult KV_OK = 0;
inline constexpr KVResult KV_ERR_NOT_CONNECTED = 15;
inline constexpr KVConnectionState KV_CONN_IDLE = 0;
inline constexpr KVConnectionState KV_CONN_FAILED = 12;
inline constexpr KVConnectionState KV_CONN_CONNECTED = 13;

extern "C" {
// C linkage carries no parameter types in the symbol name, so the linker cannot notice a
// declaration here that differs from the library's. Strings are passed as UTF-16.
KVResult KVConnectToTunnel(const char16_t* connection);
KVResult KVConnectToTunnelXAUTH(const char16_t* connection, const char16_t* xauthUser, const char16_t* xauthPassword);
KVResult KVConnectionStatus(KVConnectionState* state);
KVResult KVDisconnect();
KVResult KVGetStatistics(std::uint64_t* secureIncoming, std::uint64_t* secureOutgoing, std::uint64_t* unsecureIncoming,
                         std::uint64_t* unsecureOutgoing);
KVResult KVInitialize();
KVResult KVLoginPolicyStore(const char16_t* user, const char16_t* password);
KVResult KVLogoutPolicyStore();
KVResult KVPolicyStoreSessionStatus(KVSessionStatus* status);
// A plain function pointer with no context argument: a lambda that captures does not convert to
// it, so the callback has to reach its state through globals or statics.
KVResult KVRegisterConnectionCallback(void (*callback)(int));
KVResult KVResetStatistics();
KVResult KVUninitialize();
}

// The result is the index into the table, so a new name belongs at the position of its value. The
// text returned is static and is not freed by the caller.
inline const char* ResultName(KVResult result) {
  static constexpr const char* kNames[] = {
      "KV_OK",
      "KV_ERR_NULL_PARAMETER",
      "KV_ERR_USER_INVALID",
      "KV_ERR_USER_TOO_LONG",
      "KV_ERR_USER_EMPTY",
      "KV_ERR_PASSWORD_INVALID",
      "KV_ERR_PASSWORD_TOO_LONG",
      "KV_ERR_PASSWORD_EMPTY",
      "KV_ERR_BUSY",
      "KV_ERR_CONNECTION_TOO_LONG",
      "KV_ERR_CONNECTION_INVALID",
      "KV_ERR_CONNECTION_EMPTY",
      "KV_ERR_LOGGED_IN",
      "KV_ERR_NOT_LOGGED_IN",
      "KV_ERR_SYSTEM",
      "KV_ERR_NOT_CONNECTED",
      "KV_ERR_CONNECTED",
      "KV_ERR_INITIALIZED",
      "KV_ERR_NOT_INITIALIZED",
  };
  // The 19 names cover 0 to 18; -1 or 19 gives "?" and not a read outside the table. The cast
  // keeps the comparison signed.
  return result >= 0 && result < static_cast<KVResult>(sizeof kNames / sizeof kNames[0]) ? kNames[result] : "?";
}

inline const char* ConnectionStateName(int state) {
  static constexpr const char* kNames[] = {
      "idle",          "requested",       "IKE phase 1",       "waiting for XAUTH", "waiting for the address",
      "XAUTH",         "claim VNIC",      "bind VNIC",         "set VNIC info",     "start VNIC",
      "fix routes",    "IKE phase 2",     "failed",            "connected",
  };
  // With 14 names, 13 gives "connected" and 14 gives "?", so the caller can print the text without
  // a null check.
  return state >= 0 && state < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[state] : "?";
}

// The names of the control library's results and connection states, for kvconnect's output.
#pragma once

#include "kvvpnctl/kvvpnctl.h"

// Looks the result up by position, so the order of the names is what ties them to the values: 8
// gives "KV_ERR_BUSY". An entry inserted in the middle would shift the name of every later value.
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
  // The table's size sets the upper bound, so an appended name is covered without a change here;
  // negative values are caught first.
  return result >= 0 && result < static_cast<KVResult>(sizeof kNames / sizeof kNames[0]) ? kNames[result] : "?";
}

// Indexed by the state's number in the same way: 2 gives "IKE phase 1", 11 "IKE phase 2".
inline const char* ConnectionStateName(int state) {
  static constexpr const char* kNames[] = {
      "idle",          "requested",       "IKE phase 1",       "waiting for XAUTH", "waiting for the address",
      "XAUTH",         "claim VNIC",      "bind VNIC",         "set VNIC info",     "start VNIC",
      "fix routes",    "IKE phase 2",     "failed",            "connected",
  };
  // A state outside 0 to 13 prints as "?".
  return state >= 0 && state < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[state] : "?";
}

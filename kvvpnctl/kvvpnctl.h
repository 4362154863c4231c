/* The control library of the VPN client: another application of the device initialises it, logs
 * on to the policy store (which starts the IKE service inside the calling process), connects one
 * of the stored secure connections, follows it by polling or by a callback, reads the traffic
 * counters, disconnects, logs out and uninitialises. Every call returns a KVResult; strings are
 * NUL-terminated UTF-16. Usable from C and C++. */
#ifndef KVVPNCTL_KVVPNCTL_H
#define KVVPNCTL_KVVPNCTL_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h>
#endif

#if defined(KVVPNCTL_BUILD)
#define KVVPNCTL_API __attribute__((visibility("default")))
#else
#define KVVPNCTL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KVResult;
enum {
  KV_OK = 0,
  KV_ERR_NULL_PARAMETER = 1,
  KV_ERR_USER_INVALID = 2,
  KV_ERR_USER_TOO_LONG = 3,
  KV_ERR_USER_EMPTY = 4,
  KV_ERR_PASSWORD_INVALID = 5,
  KV_ERR_PASSWORD_TOO_LONG = 6,
  KV_ERR_PASSWORD_EMPTY = 7,
  KV_ERR_BUSY = 8,
  KV_ERR_CONNECTION_TOO_LONG = 9,
  KV_ERR_CONNECTION_INVALID = 10,
  KV_ERR_CONNECTION_EMPTY = 11,
  KV_ERR_LOGGED_IN = 12,
  KV_ERR_NOT_LOGGED_IN = 13,
  KV_ERR_SYSTEM = 14,
  KV_ERR_NOT_CONNECTED = 15,
  KV_ERR_CONNECTED = 16,
  KV_ERR_INITIALIZED = 17,
  KV_ERR_NOT_INITIALIZED = 18
};

/* The state of the connection, as KVConnectionStatus gives it and the callback receives it. */
typedef int32_t KVConnectionState;
enum {
  KV_CONN_IDLE = 0,
  KV_CONN_REQUESTED = 1,
  KV_CONN_IKE_PHASE1 = 2,
  KV_CONN_WAIT_XAUTH = 3,
  KV_CONN_WAIT_ADDRESS = 4,
  KV_CONN_XAUTH = 5,
  KV_CONN_CLAIM_VNIC = 6,
  KV_CONN_BIND_VNIC = 7,
  KV_CONN_SET_VNIC_INFO = 8,
  KV_CONN_START_VNIC = 9,
  KV_CONN_FIX_ROUTES = 10,
  KV_CONN_IKE_PHASE2 = 11,
  KV_CONN_FAILED = 12,
  KV_CONN_CONNECTED = 13
};

/* The policy-store session: 0 not logged on, 1 log-on running or failed, 2 logged on. */
typedef int32_t KVSessionStatus;
enum { KV_SESSION_NONE = 0, KV_SESSION_LOGGING_ON = 1, KV_SESSION_LOGGED_ON = 2 };

/* Called on a short-lived thread of its own for every change of the connection state, with the
 * new state; changes that come quickly may arrive concurrently and out of order. */
typedef void (*KVConnectionCallback)(int state);

/* The longest arguments, in UTF-16 code units. The policy store's user name and password are
 * further limited to 64 bytes in their UTF-8 form. */
#define KV_MAX_USER_LENGTH 256
#define KV_MAX_PASSWORD_LENGTH 256
#define KV_MAX_CONNECTION_LENGTH 256
#define KV_MAX_XAUTH_LENGTH 255
#define KV_MAX_STORE_CREDENTIAL_BYTES 64

KVVPNCTL_API KVResult KVConnectToTunnel(const char16_t* connection);
KVVPNCTL_API KVResult KVConnectToTunnelXAUTH(const char16_t* connection, const char16_t* xauthUser,
                                             const char16_t* xauthPassword);
KVVPNCTL_API KVResult KVConnectionStatus(KVConnectionState* state);
KVVPNCTL_API KVResult KVDisconnect(void);
KVVPNCTL_API KVResult KVGetStatistics(uint64_t* secureIncoming, uint64_t* secureOutgoing, uint64_t* unsecureIncoming,
                                      uint64_t* unsecureOutgoing);
KVVPNCTL_API KVResult KVInitialize(void);
KVVPNCTL_API KVResult KVLoginPolicyStore(const char16_t* user, const char16_t* password);
KVVPNCTL_API KVResult KVLogoutPolicyStore(void);
KVVPNCTL_API KVResult KVPolicyStoreSessionStatus(KVSessionStatus* status);
KVVPNCTL_API KVResult KVRegisterConnectionCallback(KVConnectionCallback callback);
KVVPNCTL_API KVResult KVResetStatistics(void);
KVVPNCTL_API KVResult KVUninitialize(void);

#ifdef __cplusplus
}
#endif

#endif

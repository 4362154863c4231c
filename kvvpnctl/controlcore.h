// The control core: the work behind the exports. It starts and stops what the client core needs,
// runs the IKE service on a thread of the host application and logs on to it, imports the
// default and start-up files, brings a secure connection up through the policy manager and the
// tunnel set-up, and takes it down again. Results are 0 or negative (see each operation).
#pragma once

#include <cstdint>
#include <string>

#include "coredll/coredll.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelrun.h"

// Created by the first log-on, kept until the log-out.
extern PolicyManager* g_pPolicyManager;

// The XAUTH answers for the next tunnel set-up are the run's g_szApiXAuthUserName and
// g_szApiXAuthPassword (empty: the connection's stored ones), at most 255 characters and the
// terminator; the core writes them only while no set-up runs.
inline constexpr std::uint32_t kApiXAuthBufferLength = kXAuthCredentialLength;

// 0, the failing start's status, or -2 when IKESystemDown cannot be created.
int Inititialize();
void TerminateControlCore();

// The traffic counters (secure incoming, secure outgoing, unsecure incoming, unsecure outgoing
// packets) since the last reset: the engine's totals less the baseline, a total below its
// baseline (the engine started again since) counted from 0. The engine control client's start
// and end and these two wait for each other, so a read never meets a client that is being closed.
// 0; -1 when the engine control client is not open (before the library's start or after its
// end), -2 when the engine's totals cannot be read. The baseline is zero at load.
int ReadStatistics(std::uint64_t counts[4]);
// Takes the engine's totals as the baseline; the same results (a failure leaves it as it was).
int ResetStatistics();

// 0; -3 no policy manager, -4 store invalid, -5 time-out, -6 default file not imported, -7 start-up
// file not imported.
int LoginPolicyStore(const WCHAR* userName, const WCHAR* password);
int LogoutPolicyStore();

// 0; -1 a set-up still runs, -3 no (logged-on) policy manager, -4 connection not in the store, -5
// activation failed, -6 set-up not started.
int ConnectToTunnel(const WCHAR* name);
int ConnectToTunnelXAUTH(const WCHAR* name, const WCHAR* user, const WCHAR* password);
int TunnelConnect(const WCHAR* name);
// 0; -1 stopping failed, -2 no (logged-on) policy manager.
int DisconnectTunnel();

// The files beside the host application's executable are imported only when their owner is root
// or the calling user and neither group nor others may write them. The file's whole text, read
// through the descriptor that was checked; 0, -5 when it is missing, kPolicyFileRefused when its
// owner or mode refuses it (logged), another negative status when it cannot be read.
inline constexpr int kPolicyFileRefused = MERR_INVALID_ARGUMENT;
int ReadTrustedPolicyFile(const std::string& path, std::string& text);
// The folder of the host application's executable, with a trailing slash.
std::string HostProgramFolder();

// For tests: the number of log-on attempts and their pause.
void SetLogonAttempts(int attempts, DWORD pauseMilliseconds);

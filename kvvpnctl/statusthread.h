// The single-instance check, the status thread that follows a connected tunnel, and the
// notification of the application's callback.
#pragma once

#include <cstdint>

#include "coredll/coredll.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

// The lock file of the instance check, below the device root: its name is the device's
// system-wide mutex name.
inline constexpr const char* kInstanceLockName = "1CA0F73211EF47a68B8169A49728D49C";

// The poll period while a tunnel is watched, the grace count (polls skipped while a connect is
// pending and the set-up has no state yet) and the end count (polls after the connection went
// idle or failed).
inline constexpr DWORD kStatusPollMilliseconds = 5000;
inline constexpr int kGraceCount = 3;
inline constexpr int kEndCount = 5;

// Takes the device's instance lock (an exclusive flock on the lock file, kept until the process
// ends). onlyInstance is true when this process holds it (also when it already did); 0, -1 when
// the lock file cannot be opened, -2 when the lock cannot be asked for.
int CheckOnlyInstance(bool& onlyInstance);

// 0; -1 or -2 when an event cannot be created; -3 when the thread does not start.
int InitStatusThread();
// Asks the status thread to end; does not wait for it.
void UninitStatusThread();
// Sets the poll event: the status thread polls the tunnel from now on.
void StartStatusPolling();
// One poll of the tunnel.
void CheckTunnelStatus();
// The connection state of a tunnel state; setupRunning tells whether the set-up thread still runs.
std::int32_t MapTunnelStatus(std::uint32_t tunnelState, bool setupRunning);
// 0, or -1 when the callback thread cannot be started.
int NotifyTunnelStateChange(std::int32_t state);
// Gives both countdowns their start values again (a new connect).
void RenewStatusCountdowns();

// What a poll reads of the tunnel: its state and whether its set-up thread still runs. The
// utility layer's by default; a test build puts a scripted one here.
struct TunnelObservation {
  std::uint32_t state;
  bool setupRunning;
};
using TunnelObserver = TunnelObservation (*)();
void SetTunnelObserver(TunnelObserver observer);
TunnelObservation ObserveTunnel();
void SetStatusPollMilliseconds(DWORD milliseconds);

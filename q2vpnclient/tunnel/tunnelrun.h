// The tunnel set-up run: the body of the set-up thread, from the Internet connection through
// phase 1, XAUTH, mode config, the virtual adapter, the routes and phase 2 to the connected
// tunnel, its monitoring (the physical adapter, the banner, re-authentication, re-keys with new
// mode-config results) and the common end that undoes what the run made.
//
// kvvpn and kvvpnctl each have a build of the run: they differ only in how an XAUTH request is
// answered (kvvpn asks the user unless credentials are stored or were given on its command line;
// kvvpnctl answers with its caller's credentials or fails), in re-authentication, and in kvvpn's
// banner and main window. Each program registers its build with SetTunnelSetupFactory.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

// The XAUTH credentials of the callers, UTF-16, NUL-terminated; an empty text (first character
// NUL) means none was given. kvvpn's command line fills the first pair, kvvpnctl's
// KVConnectToTunnelXAUTH the second. The run only reads them.
inline constexpr std::uint32_t kXAuthCredentialLength = 256;
extern char16_t g_szXAuthUserName[kXAuthCredentialLength];
extern char16_t g_szXAuthPassword[kXAuthCredentialLength];
extern char16_t g_szApiXAuthUserName[kXAuthCredentialLength];
extern char16_t g_szApiXAuthPassword[kXAuthCredentialLength];

// How kvvpn's run reaches the user: the main window, the XAUTH dialog and the banner dialog. The
// GUI program implements it over its dialogs; tests script it. Every call is made on the set-up
// thread and blocks it until the user has answered.
class C_TunnelPrompts {
 public:
  virtual ~C_TunnelPrompts() = default;
  // Shows the main window and brings it to the foreground (before the XAUTH dialog).
  virtual void ShowMainWindow() = 0;
  // Hides it again once the gateway reports XAUTH complete while the tunnel is up.
  virtual void HideMainWindow() = 0;
  // Runs the XAUTH dialog on the holder: 0 once it ran, with `result` 1 (OK) or 2 (Cancel, the
  // value it arrives with), or the failure to run it.
  virtual StatusCode RunXAuthDialog(C_XAuthGuiData& data, int& result, bool contivity) = 0;
  // Shows the gateway's banner of the holder: 0 once shown, or the failure to show it.
  virtual StatusCode RunBannerDialog(C_ModeConfigGuiData& data, int& result) = 0;
};
// The prompts kvvpn's run uses (not owned; null: every prompt fails with -6).
void SetTunnelPrompts(C_TunnelPrompts* prompts);

// The UDP port the phase-2 trigger goes to: the discard port. The connection's policy lets UDP
// to the IKE ports (500, 4500 and the CES port) pass in the clear ahead of its tunnel rule, so a
// datagram to the gateway's IKE port would leave unprotected and never ask for phase 2. Tests
// point the trigger at a socket of their own.
inline constexpr std::uint16_t kPhase2TriggerPort = 9;
void SetPhase2TriggerPort(std::uint16_t port);
C_TunnelPrompts* GetTunnelPrompts();

// The clock of the run's waits in milliseconds; tests replace it (the run sleeps through
// ThreadSleep, which tests replace as well). Returns the clock it replaces; null restores the
// steady clock.
using TunnelClock = std::uint64_t (*)();
TunnelClock SetTunnelClock(TunnelClock clock);
std::uint64_t TunnelNow();

// The run both builds share; the build's differences are the virtual operations below.
struct TunnelRouteTexts;

class Q2TunnelRun : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;

  StatusCode Run() final;

 protected:
  // Answers the first XAUTH request of the run (the request's event, to be posted back): 0 once
  // the answer was posted; otherwise the run's status for the failure (-61, -62).
  virtual StatusCode AnswerXAuthRequest(const TRefPointer<C_AttributeListEvent>& rpEvent) = 0;
  // Answers a re-authentication request while the tunnel is up: 0 once posted, or the status
  // that ends the monitoring (-61, -62, -63).
  virtual StatusCode ReAuthenticate(const TRefPointer<C_AttributeListEvent>& rpEvent) = 0;
  // Shows a banner that differs from the one last shown (kvvpn only): 0, or -61.
  virtual StatusCode ShowNewBanner() { return 0; }
  // The gateway reported XAUTH complete while the tunnel is up.
  virtual void XAuthCompletedWhileConnected() {}

  // The XAUTH answer in the holder exported into the request and posted: 0, or -61 for the first
  // answer and -63 for a re-authentication when a step fails.
  StatusCode ExportAndPost(const TRefPointer<C_AttributeListEvent>& rpEvent, bool reuse, bool reauthentication);
  // The user name and password of a connection value ("/XAuth User Name", "/XAuth Password"),
  // empty when missing.
  void StoredCredential(const char* suffix, TDynamicString& value);
  // A caller's UTF-16 credential, or the stored one when the caller's is empty.
  void CallerOrStoredCredential(const char16_t* callers, const char* suffix, TDynamicString& value);

  // The banner last shown to the user in this run's monitoring.
  TDynamicString m_sBannerShown;

 private:
  enum class WaitResult { kEvent, kStopped, kTimedOut, kFailed };
  // One turn of a wait: the next event within `deadline` (ms on the tunnel clock), sleeping
  // `idleMs` while none is queued; a dropped running flag or a failed read ends it.
  WaitResult NextEvent(std::uint64_t deadline, std::uint32_t idleMs, TRefPointer<C_IKEEvent>& rpEvent,
                       StatusCode& readStatus);
  void DrainEvents();
  // Connecting up to the tunnel-connected state (`connected` set), or to a failure or a stop
  // found at an attempt's start (the run then goes to its end).
  StatusCode Connect(TRefPointer<C_RPCManager>& rpManager, bool& connected);
  StatusCode ConnectOverInterface();
  StatusCode WaitForPhase1();
  StatusCode WaitForXAuth();
  StatusCode StartModeConfigWithoutXAuth();
  StatusCode WaitForModeConfig();
  // The peer host route, the virtual adapter and the route fix-up, on the connecting road and
  // again at a re-key; the log texts tell the two apart.
  StatusCode AddRoutes(const TunnelRouteTexts& texts);
  StatusCode BringUpRoutesAndPhase2();
  StatusCode SendPhase2Trigger(bool bound);
  StatusCode Monitor();
  StatusCode ReKey(const TRefPointer<C_AttributeListEvent>& rpEvent);
  void End(StatusCode status);

  StatusCode m_status = 0;
  TRefPointer<C_RPCNetworkInterface> m_rpInterface;
  std::uint16_t m_peerPort = 500;
  bool m_bLoggedOtherEvent = false;
};

// kvvpn's build: asks the user through the prompts unless credentials were given or stored.
class Q2KvvpnTunnelSetup final : public Q2TunnelRun {
 public:
  using Q2TunnelRun::Q2TunnelRun;

 protected:
  StatusCode AnswerXAuthRequest(const TRefPointer<C_AttributeListEvent>& rpEvent) override;
  StatusCode ReAuthenticate(const TRefPointer<C_AttributeListEvent>& rpEvent) override;
  StatusCode ShowNewBanner() override;
  void XAuthCompletedWhileConnected() override;

 private:
  // Shows the main window and runs the XAUTH dialog on m_xauthData: 0, -61 when the dialog
  // could not run, -62 when the user cancelled it.
  StatusCode AskForXAuthAnswers();
};

// kvvpnctl's build: answers with its caller's credentials (or the stored ones); never asks.
class Q2ApiTunnelSetup final : public Q2TunnelRun {
 public:
  using Q2TunnelRun::Q2TunnelRun;

 protected:
  StatusCode AnswerXAuthRequest(const TRefPointer<C_AttributeListEvent>& rpEvent) override;
  StatusCode ReAuthenticate(const TRefPointer<C_AttributeListEvent>& rpEvent) override;
};

// The factories each program hands to SetTunnelSetupFactory; null when memory runs out.
Q2TunnelSetup* CreateKvvpnTunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                      const TRefPointer<C_TunnelSystem>& rpSystem);
Q2TunnelSetup* CreateApiTunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                    const TRefPointer<C_TunnelSystem>& rpSystem);

// The virtual adapter claimed, bound, given its information and started, the VPN connection of
// the Connection Manager made and its network route added, then the adapter's wait for
// "connected": 0, or -50 to -54, or the route's status.
void ConfigureVNIC(Q2TunnelSetup& setup, StatusCode& status);
// The Connection Manager's null proxy and VPN connection removed, the virtual adapter released;
// the status is always 0.
void CleanUpVNIC(Q2TunnelSetup& setup, StatusCode& status);

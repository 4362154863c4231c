// The program's pieces around the main dialog: the dialog that the log-on runs, and the set-up,
// prompts and wake-up notification that it uses on the device.
#include <memory>
#include <string>

#include "kvvpn/q2vpnclientapp.h"
#include "kvvpn/q2vpnclientdlg.h"
#include "kvvpn/tunnelprompts.h"
#include "q2vpnclient/tunnel/tunnelrun.h"

namespace {

HANDLE SetWakeUp(const WCHAR* application, const WCHAR* arguments) {
  std::u16string path = application != nullptr ? application : u"";
  std::u16string words = arguments != nullptr ? arguments : u"";
  CE_NOTIFICATION_TRIGGER trigger{};
  trigger.dwSize = sizeof trigger;
  trigger.dwType = CNT_EVENT;
  trigger.dwEvent = NOTIFICATION_EVENT_WAKEUP;
  trigger.lpszApplication = path.data();
  trigger.lpszArguments = words.data();
  return CeSetUserNotificationEx(nullptr, &trigger, nullptr);
}

}  // namespace

std::unique_ptr<CDialog> MakeMainDialog(PolicyManager& policyManager, CWnd* parent) {
  return std::make_unique<CQ2VPNClientDlg>(&policyManager, parent);
}

void InstallDeviceServices() {
  SetTunnelSetupFactory(&CreateKvvpnTunnelSetup);
  SetTunnelPrompts(&KvvpnTunnelPrompts());
  SetWakeUpNotifier(WakeUpNotifier{&SetWakeUp, &CeClearUserNotification});
}

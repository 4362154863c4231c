// The main dialog that the log-on runs: a plain "Kestrova VPN" window with an Exit button.
#include <memory>

#include "kvvpn/q2vpnclientapp.h"

namespace {

const mfc::DialogTemplate& PlainMainDialogTemplate() {
  static const mfc::DialogTemplate dialog{
      102, kAppTitle, 160, 246, 8, u"Tahoma", {{IDCANCEL, mfc::ControlKind::PushButton, u"Exit", 55, 200, 50, 14, 0}}};
  return dialog;
}

class CPlainMainDialog : public CDialog {
 public:
  explicit CPlainMainDialog(CWnd* parent) : CDialog(PlainMainDialogTemplate(), parent) {}
};

}  // namespace

std::unique_ptr<CDialog> MakeMainDialog(PolicyManager&, CWnd* parent) {
  return std::make_unique<CPlainMainDialog>(parent);
}

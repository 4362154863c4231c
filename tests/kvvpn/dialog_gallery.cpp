// Shows one dialog of the connection wizard, its setup dialogs or the tunnel prompts on the
// display back end, filled with a sample connection: the argument is the dialog's template id
// (screenshots_test.cpp captures it). The dialog ends on Escape, which the capture sends. With
// "nested" after the id of IKE or IPsec Setup, that dialog is opened from the Connection Details
// page's menu, as a person would, and the page ends after it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aygshell/aygshell.h"
#include "kvvpn/connectiondetailsdlg.h"
#include "kvvpn/resource.h"
#include "kvvpn/rsasecureiddlg.h"
#include "kvvpn/setupdlgs.h"
#include "kvvpn/tunneldlgs.h"
#include "kvvpn/xauthdlg.h"
#include "mfc/fltk_backend.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace {

// The dialog as the program has it, except that Escape ends it: the wizard's pages end only by
// their own buttons.
template <class Dialog>
class Closing : public Dialog {
 public:
  using Dialog::Dialog;

 protected:
  void OnCancel() override { this->EndDialog(IDCANCEL); }
};

// The Connection Details page that picks a setup dialog from its menu once it is shown.
class DetailsOpening : public CConnectionDetailsDlg {
 public:
  DetailsOpening(PolicyGuiData& data, PolicyManager& manager, int& step, UINT item)
      : CConnectionDetailsDlg(data, manager, step), m_item(item) {}

 protected:
  BOOL OnInitDialog() override {
    const BOOL result = CConnectionDetailsDlg::OnInitDialog();
    SetTimer(1, 300);
    return result;
  }
  void OnTimer(UINT_PTR id) override {
    if (id != 1) return;
    KillTimer(1);
    OnCommand(m_item, 0);  // runs the setup dialog modally
    EndDialog(IDCANCEL);
  }

 private:
  UINT m_item;
};

void FillSample(PolicyGuiData& data) {
  data.SetConnectionName(TStringRef("R&D Office"));
  data.SetGatewayAddress(IPAddress(203, 0, 113, 10));
  data.SetIdentityType(IDENTITY_FQDN);
  data.SetUserIdentity(TStringRef("vpngroup"));
  data.SetSharedSecret(TStringRef("sample key"));
  data.SetXAuthEnabled(true);
  data.SetXAuthUserName(TStringRef("alice"));
  data.SetModeConfigEnabled(false);
  data.SetVirtualAdapterAddress(IPAddress(10, 9, 8, 7));
  data.SetVirtualAdapterSubnetMask(IPAddress(255, 255, 255, 0));
  MStringList subnets;
  subnets.Add(TStringRef("10.1.0.0:255.255.0.0"));
  subnets.Add(TStringRef("192.168.20.0:255.255.255.0"));
  data.SetTunnelSubnets(subnets);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvvpn_dialog_gallery <template id>\n");
    return 2;
  }
  mfc::FltkBackend backend;
  if (!backend.Ready()) {
    std::fprintf(stderr, "kvvpn_dialog_gallery: no display\n");
    return 1;
  }
  const unsigned id = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  PolicyGuiData data(TStringRef(""));
  FillSample(data);
  PolicyManager manager;  // not logged on: the pages reach it only when they store
  int step = 1;
  if (argc > 2 && std::string(argv[2]) == "nested" && (id == IDD_IKE_SETUP || id == IDD_IPSEC_SETUP)) {
    DetailsOpening page(data, manager, step, id == IDD_IKE_SETUP ? ID_IKE_SETUP : ID_IPSEC_SETUP);
    page.DoModal();
    return 0;
  }
  switch (id) {
    case IDD_CONNECTION_DETAILS: {
      Closing<CConnectionDetailsDlg> dialog(data, manager, step);
      dialog.DoModal();
      break;
    }
    case IDD_VIRTUAL_ADAPTER_SETUP: {
      step = 2;
      Closing<CVirtualAdapterSetupDlg> dialog(data, manager, step);
      dialog.DoModal();
      break;
    }
    case IDD_SECURE_ROUTING_SETUP: {
      step = 3;
      Closing<CSecureRoutingSetupDlg> dialog(data, manager, step);
      dialog.DoModal();
      break;
    }
    case IDD_IKE_SETUP: {
      Closing<CIKESetupDlg> dialog(data);
      dialog.DoModal();
      break;
    }
    case IDD_IPSEC_SETUP: {
      Closing<CIPSecSetupDlg> dialog(data);
      dialog.DoModal();
      break;
    }
    case IDD_IP_ADDRESS_RANGE: {
      Closing<CIPAddressRangeDlg> dialog;
      dialog.m_ipAddress = IPAddress(10, 1, 0, 0);
      dialog.m_ipMask = IPAddress(255, 255, 0, 0);
      dialog.DoModal();
      break;
    }
    case IDD_XAUTH_DIALOG: {
      C_XAuthGuiData request;
      request.m_nRequestFlags = 0x3;  // user name and password
      // "long": a server message longer than a line of its box.
      if (argc > 2 && std::string(argv[2]) == "long")
        request.m_sMessage.Assign(TStringRef("Enter your user name and your password for the corporate network gateway"));
      Closing<CXAuthDlg> dialog(request);
      dialog.DoModal();
      break;
    }
    case IDD_MODECONFIG_DIALOG: {
      C_ModeConfigGuiData banner;
      Closing<CModeConfigDlg> dialog(banner);
      dialog.DoModal();
      break;
    }
    case IDD_RSA_SECUREID_DIALOG: {
      Closing<CRSASecureIDDlg> dialog;
      dialog.DoModal();
      break;
    }
    default:
      std::fprintf(stderr, "kvvpn_dialog_gallery: no dialog %u\n", id);
      return 2;
  }
  return 0;
}

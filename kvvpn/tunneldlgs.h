// The tunnel side of a connection: the Virtual Adapter Setup page (whether the adapter is used,
// whether its address comes from the gateway, else its address and mask), the Secure Routing
// Setup page (the address ranges to be secured) and the range dialog it adds and changes ranges
// with. The pages are steps 2 and 3 of the connection wizard and write the next step.
#pragma once

#include "mfc/afxwin.h"
#include "q2vpnclient/policyguidata.h"

class PolicyManager;

const mfc::DialogTemplate& VirtualAdapterSetupDialogTemplate();
const mfc::DialogTemplate& SecureRoutingSetupDialogTemplate();
const mfc::DialogTemplate& IPAddressRangeDialogTemplate();

// Address AND mask.
IPAddress NetworkAddressOf(const IPAddress& address, const IPAddress& mask);
// A wizard page's Finish: stores the connection under the wait cursor. A write that fails shows
// the store's error over the page (its status as StoreStatusForUser gives it a person, with its
// text) and gives false: the page then stays open.
bool StoreConnectionFromPage(CWnd& page, PolicyManager& manager, PolicyGuiData& data);

class CVirtualAdapterSetupDlg : public CDialog {
 public:
  CVirtualAdapterSetupDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent = nullptr);

  int m_bVirtualAdapter;
  int m_bFromServer;
  IPAddress m_ipAddress;
  IPAddress m_ipMask;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  void OnCancel() override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  void OnEnable();
  void OnFromServer();
  void EnableAddressFields(bool enable);
  // The controls into the record; `full` runs the text tests and the address rule.
  bool TakeData(bool full);
  void Close(int step, int result);

  PolicyGuiData& m_data;
  PolicyManager& m_manager;
  int& m_step;
};

class CSecureRoutingSetupDlg : public CDialog {
 public:
  CSecureRoutingSetupDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent = nullptr);

  int m_bSplitTunnel;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnOK() override;
  void OnCancel() override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  CListCtrl& List() const;
  int FirstEditableRow() const;
  void OnNew();
  void OnEditRow(int row);
  void OnDelete();
  void OnSplitTunnel();
  bool TakeData(bool finish);
  void Close(int step, int result);

  PolicyGuiData& m_data;
  PolicyManager& m_manager;
  int& m_step;
};

class CIPAddressRangeDlg : public CDialog {
 public:
  explicit CIPAddressRangeDlg(CWnd* parent = nullptr);

  IPAddress m_ipAddress;
  IPAddress m_ipMask;

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  BOOL OnHelpInfo() override;
};

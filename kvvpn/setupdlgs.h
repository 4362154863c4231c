// The two algorithm dialogs of a connection: IKE Setup (phase-1 encryption, hash and
// Diffie-Hellman group) and IPsec Setup (phase-2 encryption, hash, compression and perfect
// forward secrecy). Each list position stands for the attribute values the record stores; OK
// writes the choices into the caller's record, Cancel leaves it alone.
#pragma once

#include <cstdint>

#include "mfc/afxwin.h"
#include "q2vpnclient/policyguidata.h"

const mfc::DialogTemplate& IKESetupDialogTemplate();
const mfc::DialogTemplate& IPSecSetupDialogTemplate();

// One row of a choice list: its text and the values it stores (the key length only for the two
// encryption lists).
struct AlgorithmChoice {
  const WCHAR* text;
  std::int32_t value;
  std::uint32_t keyLength;
};
struct AlgorithmChoices {
  const AlgorithmChoice* rows;
  int count;
};
extern const AlgorithmChoices kIKEEncryptionChoices;
extern const AlgorithmChoices kIKEHashChoices;
extern const AlgorithmChoices kDHGroupChoices;
extern const AlgorithmChoices kIPSecEncryptionChoices;
extern const AlgorithmChoices kIPSecHashChoices;
extern const AlgorithmChoices kIPSecCompressionChoices;

// The list position of a stored value: the first row with that value, -1 for none.
int ChoiceIndexOf(const AlgorithmChoices& choices, std::int32_t value);
// The same for an encryption list: the row's key length must be 0 or the stored one.
int EncryptionChoiceIndexOf(const AlgorithmChoices& choices, std::int32_t algorithm, std::uint32_t keyLength);

class CIKESetupDlg : public CDialog {
 public:
  CIKESetupDlg(PolicyGuiData& data, CWnd* parent = nullptr);

  int m_nEncryption;
  int m_nHash;
  int m_nDHGroup;

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  PolicyGuiData& m_data;
};

class CIPSecSetupDlg : public CDialog {
 public:
  CIPSecSetupDlg(PolicyGuiData& data, CWnd* parent = nullptr);

  int m_nEncryption;
  int m_nHash;
  int m_nCompression;
  int m_bPFS;

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;

 private:
  PolicyGuiData& m_data;
};

// Starts the help viewer on the anchor of kvvpn's help file.
void ShowHelpTopic(const WCHAR* anchor);

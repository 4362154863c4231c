/*
 * Converts texts and addresses for the dialogs and draws their shared header. Text goes out to the
 * resolver as multibyte and comes back through CString, so the address check is a round trip
 * through the two conversions here.
 */
#include "kvvpn/dialoghelpers.h"

#include <string>

#include "aygshell/aygshell.h"

CString TStringToCString(const TConstString& text) {
  // The std::string copy adds the terminating zero that CString needs, so a zero inside the text
  // ends the result there.
  return CString(std::string(text.GetBuffer() != nullptr ? text.GetBuffer() : "", text.Length()).c_str());
}

IPAddress IPAddressFromWideString(const CString& text) {
  IPAddress address;
  const std::string narrow = text.ToMultiByte();
  address.ResolveName(narrow.c_str());
  return address;
}

CString IPAddressToCString(const IPAddress& address) {
  const uint8_t* bytes = address.Data();
  CString text;
  text.Format(u"%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

bool IsSameIPAddressText(const CString& text) {
  IPAddress address;
  const std::string narrow = text.ToMultiByte();
  if (address.ResolveName(narrow.c_str()) != MSUCCESS) return false;
  return IPAddressToCString(address) == text;
}

void PaintDialogHeader(CDC* dc, const WCHAR* title) {
  const int width = dc->GetDeviceCaps(HORZRES);

  LOGFONT font{};
  CFont* dialogFont = dc->GetCurrentFont();
  if (dialogFont != nullptr) dialogFont->GetLogFont(&font);
  font.lfWeight = FW_BOLD;
  CFont bold;
  bold.CreateFontIndirect(&font);
  CFont* oldFont = dc->SelectObject(&bold);
  dc->SetTextColor(RGB(0, 0, 156));
  RECT header{8, 0, width, 24};
  dc->DrawText(CString(title), &header, DT_SINGLELINE | DT_VCENTER);
  // The old font goes back before bold is destroyed, since a GDI object must not be deleted while
  // a device context still has it selected; the pen below follows the same rule.
  if (oldFont != nullptr) dc->SelectObject(oldFont);

  CPen black(PS_SOLID, 1, RGB(0, 0, 0));
  CPen* oldPen = dc->SelectObject(&black);
  dc->MoveTo(0, 24);
  dc->LineTo(width, 24);
  if (oldPen != nullptr) dc->SelectObject(oldPen);
}

void SetPasswordFieldFocus(CWnd* dialog, bool gained) {
  SIPINFO info{};
  info.cbSize = sizeof info;
  // The current settings are read first so that the write below changes only the completion flag.
  SHSipInfo(SPI_GETSIPINFO, 0, &info, 0);
  if (gained)
    info.fdwFlags |= SIPF_DISABLECOMPLETION;
  else
    info.fdwFlags &= ~SIPF_DISABLECOMPLETION;
  SHSipInfo(SPI_SETSIPINFO, 0, &info, 0);
  SHSipPreference(dialog, SIP_DOWN);
  SHSipPreference(dialog, SIP_UP);
}

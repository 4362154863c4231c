// What every dialog of kvvpn shares: the painter of the page header and the conversions between
// the dialogs' wide texts, the base library's 8-bit strings and IP addresses. No state; they run
// on the thread of the dialog that calls them.
#pragma once

#include "mfc/afxwin.h"
#include "mlib/ipaddress.h"
#include "mlib/mstring.h"

// An 8-bit text to the framework's wide string, by the platform's multibyte conversion.
CString TStringToCString(const TConstString& text);
// A dotted quad or a host name, resolved by the base library; a text that does not resolve
// gives 0.0.0.0.
IPAddress IPAddressFromWideString(const CString& text);
// "%d.%d.%d.%d" of the four bytes in network order.
CString IPAddressToCString(const IPAddress& address);
// True only when the text resolves to an address that prints back as exactly the same text: so
// "10.1.1.1" passes, while "010.1.1.1", the same address with a blank, or a host name do not.
bool IsSameIPAddressText(const CString& text);
// The page header of every dialog: the title in bold dark blue on the top 24 pixels, from 8
// pixels in, and a black line under it across the screen.
void PaintDialogHeader(CDC* dc, const WCHAR* title);
// A password field's focus: the input panel's word completion is off while it has the focus and
// on again when it loses it; the panel is lowered and raised so that it takes the change.
void SetPasswordFieldFocus(CWnd* dialog, bool gained);

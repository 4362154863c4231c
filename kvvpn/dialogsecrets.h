// Wiping the texts of the dialogs that held a password, passcode or PIN.
#pragma once

#include <string>

#include "mfc/cstring.h"

inline void WipeText(std::u16string& text) {
  volatile char16_t* at = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) at[i] = 0;
  text.clear();
}
inline void WipeText(CString& text) {
  WipeText(const_cast<std::u16string&>(text.str()));
}

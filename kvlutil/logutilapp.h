// kvlutil's application object: runs the dialog and ends when it closes.
#pragma once

#include "mfc/afxwin.h"

class CLogUtilApp : public CWinApp {
 public:
  BOOL InitInstance() override;
};

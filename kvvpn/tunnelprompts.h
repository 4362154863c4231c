// kvvpn's prompts of the tunnel set-up run: the main window shown before the XAUTH dialog and
// hidden once XAUTH is complete, the XAUTH and banner dialogs through their launchers. The
// program installs them with SetTunnelPrompts beside its set-up factory.
#pragma once

#include "q2vpnclient/tunnel/tunnelrun.h"

C_TunnelPrompts& KvvpnTunnelPrompts();

// The delivered library's tunnel set-up: the run's build that answers XAUTH with the caller's
// credentials (or the connection's stored ones) and never asks. Registered at load, before any
// connect can start a set-up.
#include "q2vpnclient/tunnel/tunnelrun.h"

__attribute__((constructor)) static void UseApiTunnelSetup() { SetTunnelSetupFactory(&CreateApiTunnelSetup); }

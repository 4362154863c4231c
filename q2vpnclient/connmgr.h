// Connection Manager provisioning: the client's own network "Kestrova VPN", the null proxies that
// tie it to the Internet and to Work, the VPN entry named after the connection with its RAS entry,
// and the public and private connection requests. Plain functions with process-wide state (the
// public and the private connection's handles), called only from the tunnel set-up's thread.
//
// Results are HRESULTs: negative is failure; RAS errors come as HRESULT_FROM_WIN32. None logs.
#pragma once

#include "cellcore/cellcore.h"
#include "q2control/client/engine_calls.h"

// DMProcessConfigXML with the document and the flags; the result document is freed.
HRESULT KvProcessConfigXML(LPCWSTR document, DWORD flags);

// The null proxy from the VPN network to the Internet, and its removal.
HRESULT KvProvisionConnMgrInetNullProxy();
HRESULT KvRemoveConnMgrInetNullProxy();
// The VPN network "Kestrova VPN" with its null proxy to Work, and their removal.
HRESULT KvProvisionConnMgrPrivateNetwork();
HRESULT KvRemoveConnMgrPrivateNetwork();

// The VPN entry named after the connection (8-bit text), reaching the VPN network from the
// Internet over the device, with the configuration's address and name servers; then the RAS
// entry's fix-up.
HRESULT KvProvisionConnMgrPrivateConnection(const char* connectionName, const char* deviceName,
                                            const q2control::VirtualAdapterConfiguration* configuration,
                                            BOOL enabled);
HRESULT KvRemoveConnMgrPrivateConnection(const char* connectionName);

// Requests the Internet connection (nothing when one is held already), and gives it up.
HRESULT KvEstablishConnMgrPublicConnection(DWORD timeoutMs);
HRESULT KvReleaseConnMgrPublicConnection();
// Gives up the public connection and requests the VPN network (nothing when held already).
HRESULT KvEstablishConnMgrPrivateConnection(const char* connectionName);
HRESULT KvReleaseConnMgrPrivateConnection();
// Lists the RAS connections and hangs up none: HRESULT_FROM_WIN32(ERROR_OBJECT_NOT_FOUND) after a
// successful listing.
HRESULT KvDisconnectConnMgrPrivateConnection(const char* connectionName);

// Corrects the RAS entry the VPN entry made: device, framing, options, address and name servers,
// and dial parameters holding only the entry's name.
HRESULT KvFixupConnMgrPrivateConnection(const char* connectionName, const char* deviceName,
                                        const q2control::VirtualAdapterConfiguration* configuration);

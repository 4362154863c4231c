// The mode-config and XAUTH holders over the attribute-list events a gateway's answers become:
// the event read from arbitrary bytes, then both holders' import and export.
#include <cstddef>
#include <cstdint>

#include "mlib/bytearraystream.h"
#include "q2ike/util/ikeevent.h"
#include "q2vpnclient/modeconfigguidata.h"
#include "q2vpnclient/xauthguidata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArrayInputStream in(ConstByteArray(data, static_cast<uint32_t>(size)));
  StatusCode status = 0;
  TRefPointer<C_IKEEvent> rpEvent;
  C_IKEEvent::Unmarshal(status, rpEvent, in);
  if (status < 0 || !rpEvent || rpEvent->GetType() != IKE_EVENT_XAUTH_ATTRIBUTE_LIST) return 0;
  TRefPointer<C_AttributeListEvent> rpList = static_cast<C_AttributeListEvent*>(rpEvent.Get());
  C_ModeConfigGuiData modeConfig;
  modeConfig.ImportData(rpList);
  modeConfig.ExportData(rpList);
  C_XAuthGuiData xauth;
  xauth.ImportData(rpList);
  xauth.m_sUserName.Assign(TStringRef("user"));
  xauth.m_sPassword.Assign(TStringRef("password"));
  xauth.ExportData(rpList, false);
  return 0;
}

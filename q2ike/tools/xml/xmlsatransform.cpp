#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/satransform.h"

void ImportSATransformXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, SATransformTypeFromName, kind);
  if (result < 0) return;
  if (kind != SA_TRANSFORM_AH && kind != SA_TRANSFORM_ESP && kind != SA_TRANSFORM_IPCOMP)
    return RejectObjectType(result, "E_SATransformType", kind);
  const bool ah = kind == SA_TRANSFORM_AH;
  const bool esp = kind == SA_TRANSFORM_ESP;

  TDynamicString name;
  std::uint32_t vendorPrivateData = 0, maxLifetimeSeconds = 0, maxLifetimeKilobytes = 0, q2IPFixupFlag = 0;
  std::int32_t ahTransformId = 0, integrityTransformId = 0, cipherTransformId = 0, algorithm = 0;
  bool useReplayPrevention = true;
  std::uint32_t replayPreventionWindowSize = 64, cipherKeyLength = 0, cipherKeyRounds = 0, dictionarySize = 0;

  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name)
      .U32("VendorPrivateData", vendorPrivateData, 0)
      .U32("MaxLifetimeSeconds", maxLifetimeSeconds)
      .U32("MaxLifetimeKilobytes", maxLifetimeKilobytes)
      .U32("Q2IPFixupFlag", q2IPFixupFlag, 0);
  if (ah) fields.Enumeration("AHTransformId", ahTransformId, AHTransformIdFromName, 0);
  if (esp) {
    // "None" is a valid integrity algorithm, so only a text without a value is refused.
    fields.Enumeration("IntegrityTransformId", integrityTransformId, IPSecAuthenticationAlgorithmFromName, -1)
        .Enumeration("CipherTransformId", cipherTransformId, ESPTransformIdFromName, 0);
  }
  if (ah || esp) {
    fields.Bool("UseReplayPrevention", useReplayPrevention, true)
        .U32("ReplayPreventionWindowSize", replayPreventionWindowSize, 64);
  }
  if (esp) fields.U16("CipherKeyLength", cipherKeyLength, 0).U16("CipherKeyRounds", cipherKeyRounds, 0);
  if (kind == SA_TRANSFORM_IPCOMP) {
    fields.Enumeration("Algorithm", algorithm, IPCompTransformIdFromName, 0).U16("DictionarySize", dictionarySize, 0);
  }
  if (!fields.Ok()) return;

  StatusCode constructed = MSUCCESS;
  C_SATransform* rpObj = nullptr;
  if (ah) {
    rpObj = new (std::nothrow) C_AHTransform(constructed, name, maxLifetimeSeconds, maxLifetimeKilobytes,
                                             q2IPFixupFlag, ahTransformId, useReplayPrevention,
                                             replayPreventionWindowSize, vendorPrivateData);
  } else if (esp) {
    rpObj = new (std::nothrow) C_ESPTransform(
        constructed, name, maxLifetimeSeconds, maxLifetimeKilobytes, q2IPFixupFlag, integrityTransformId,
        cipherTransformId, useReplayPrevention, replayPreventionWindowSize, static_cast<std::uint16_t>(cipherKeyLength),
        static_cast<std::uint16_t>(cipherKeyRounds), vendorPrivateData);
  } else {
    rpObj = new (std::nothrow) C_IPCompTransform(constructed, name, maxLifetimeSeconds, maxLifetimeKilobytes,
                                                 q2IPFixupFlag, algorithm, static_cast<std::uint16_t>(dictionarySize),
                                                 vendorPrivateData);
  }
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlsatransform", __LINE__);
}

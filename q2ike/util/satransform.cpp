#include "q2ike/util/satransform.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kSATransformSubKinds[] = {
    {SA_TRANSFORM_AH, CreateFromStream<C_AHTransform>},
    {SA_TRANSFORM_ESP, CreateFromStream<C_ESPTransform>},
    {SA_TRANSFORM_IPCOMP, CreateFromStream<C_IPCompTransform>},
};
}  // namespace

const NamedObjectKind kSATransformKind = {NAMED_OBJECT_SA_TRANSFORM,
                                          "Unmarshal SA Transform Types dont match %d!=%d",
                                          "Unsupported Transform Type %d",
                                          "q2ike/util/satransform",
                                          kSATransformSubKinds,
                                          3};

C_SATransform::C_SATransform(StatusCode& result, const TConstString& objectName, std::uint32_t saTransformType,
                             std::uint32_t maxLifetimeSeconds, std::uint32_t maxLifetimeKilobytes,
                             std::uint32_t q2IPFixupFlag, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_SA_TRANSFORM, objectName, vendorPrivateData),
      m_saTransformType(saTransformType),
      m_maxLifetimeSeconds(maxLifetimeSeconds),
      m_maxLifetimeKilobytes(maxLifetimeKilobytes),
      m_q2IPFixupFlag(q2IPFixupFlag) {}

C_SATransform::C_SATransform(StatusCode& result, InputStream& in, std::uint32_t saTransformType)
    : C_NamedObject(result, NAMED_OBJECT_SA_TRANSFORM, in), m_saTransformType(saTransformType) {
  FieldReader(in, result).U32(m_maxLifetimeSeconds).U32(m_maxLifetimeKilobytes).U32(m_q2IPFixupFlag);
}

void C_SATransform::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_saTransformType);
  FieldWriter(out, result).U32(m_maxLifetimeSeconds).U32(m_maxLifetimeKilobytes).U32(m_q2IPFixupFlag);
}

void C_SATransform::Unmarshal(StatusCode& result, TRefPointer<C_SATransform>& object, InputStream& in,
                              bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kSATransformKind);
}

// The algorithm identifiers travel as one byte each, their low 8 bits.

C_AHTransform::C_AHTransform(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                             std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag,
                             std::int32_t ahTransformId, bool useReplayPrevention,
                             std::uint32_t replayPreventionWindowSize, std::uint32_t vendorPrivateData)
    : C_SATransform(result, objectName, SA_TRANSFORM_AH, maxLifetimeSeconds, maxLifetimeKilobytes, q2IPFixupFlag,
                    vendorPrivateData),
      m_ahTransformId(ahTransformId),
      m_useReplayPrevention(useReplayPrevention),
      m_replayPreventionWindowSize(replayPreventionWindowSize) {}

C_AHTransform::C_AHTransform(StatusCode& result, InputStream& in) : C_SATransform(result, in, SA_TRANSFORM_AH) {
  FieldReader(in, result).U8(m_ahTransformId).Bool(m_useReplayPrevention).U32(m_replayPreventionWindowSize);
}

void C_AHTransform::Marshal(StatusCode& result, OutputStream& out) const {
  C_SATransform::Marshal(result, out);
  FieldWriter(out, result)
      .U8(static_cast<std::uint32_t>(m_ahTransformId))
      .Bool(m_useReplayPrevention)
      .U32(m_replayPreventionWindowSize);
}

C_ESPTransform::C_ESPTransform(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                               std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag,
                               std::int32_t integrityTransformId, std::int32_t cipherTransformId,
                               bool useReplayPrevention, std::uint32_t replayPreventionWindowSize,
                               std::uint16_t cipherKeyLength, std::uint16_t cipherKeyRounds,
                               std::uint32_t vendorPrivateData)
    : C_SATransform(result, objectName, SA_TRANSFORM_ESP, maxLifetimeSeconds, maxLifetimeKilobytes, q2IPFixupFlag,
                    vendorPrivateData),
      m_integrityTransformId(integrityTransformId),
      m_cipherTransformId(cipherTransformId),
      m_useReplayPrevention(useReplayPrevention),
      m_replayPreventionWindowSize(replayPreventionWindowSize),
      m_cipherKeyLength(cipherKeyLength),
      m_cipherKeyRounds(cipherKeyRounds) {}

C_ESPTransform::C_ESPTransform(StatusCode& result, InputStream& in) : C_SATransform(result, in, SA_TRANSFORM_ESP) {
  FieldReader(in, result)
      .U8(m_integrityTransformId)
      .U8(m_cipherTransformId)
      .Bool(m_useReplayPrevention)
      .U32(m_replayPreventionWindowSize)
      .U16(m_cipherKeyLength)
      .U16(m_cipherKeyRounds);
}

void C_ESPTransform::Marshal(StatusCode& result, OutputStream& out) const {
  C_SATransform::Marshal(result, out);
  FieldWriter(out, result)
      .U8(static_cast<std::uint32_t>(m_integrityTransformId))
      .U8(static_cast<std::uint32_t>(m_cipherTransformId))
      .Bool(m_useReplayPrevention)
      .U32(m_replayPreventionWindowSize)
      .U16(m_cipherKeyLength)
      .U16(m_cipherKeyRounds);
}

C_IPCompTransform::C_IPCompTransform(StatusCode& result, const TConstString& objectName,
                                     std::uint32_t maxLifetimeSeconds, std::uint32_t maxLifetimeKilobytes,
                                     std::uint32_t q2IPFixupFlag, std::int32_t algorithm, std::uint16_t dictionarySize,
                                     std::uint32_t vendorPrivateData)
    : C_SATransform(result, objectName, SA_TRANSFORM_IPCOMP, maxLifetimeSeconds, maxLifetimeKilobytes, q2IPFixupFlag,
                    vendorPrivateData),
      m_algorithm(algorithm),
      m_dictionarySize(dictionarySize) {}

C_IPCompTransform::C_IPCompTransform(StatusCode& result, InputStream& in)
    : C_SATransform(result, in, SA_TRANSFORM_IPCOMP) {
  FieldReader(in, result).U8(m_algorithm).U16(m_dictionarySize);
}

void C_IPCompTransform::Marshal(StatusCode& result, OutputStream& out) const {
  C_SATransform::Marshal(result, out);
  FieldWriter(out, result).U8(static_cast<std::uint32_t>(m_algorithm)).U16(m_dictionarySize);
}

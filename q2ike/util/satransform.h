// SA transforms: one IPsec protocol a phase-2 proposal may offer (AH, ESP or IPComp), with its
// algorithm identifiers, replay protection, key length and the lifetimes of the SAs made from it.
#pragma once

#include <cstdint>

#include "q2ike/util/namedobject.h"

class C_SATransform : public C_NamedObject {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_SATransform>& object, InputStream& in, bool checkType);

  std::uint32_t SATransformType() const { return m_saTransformType; }
  std::uint32_t MaxLifetimeSeconds() const { return m_maxLifetimeSeconds; }
  std::uint32_t MaxLifetimeKilobytes() const { return m_maxLifetimeKilobytes; }
  std::uint32_t Q2IPFixupFlag() const { return m_q2IPFixupFlag; }

 protected:
  C_SATransform(StatusCode& result, const TConstString& objectName, std::uint32_t saTransformType,
                std::uint32_t maxLifetimeSeconds, std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag,
                std::uint32_t vendorPrivateData);
  C_SATransform(StatusCode& result, InputStream& in, std::uint32_t saTransformType);

 private:
  std::uint32_t m_saTransformType;
  std::uint32_t m_maxLifetimeSeconds = 0;
  std::uint32_t m_maxLifetimeKilobytes = 0;
  std::uint32_t m_q2IPFixupFlag = 0;
};

class C_AHTransform : public C_SATransform {
 public:
  C_AHTransform(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag, std::int32_t ahTransformId,
                bool useReplayPrevention, std::uint32_t replayPreventionWindowSize, std::uint32_t vendorPrivateData);
  C_AHTransform(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::int32_t AHTransformId() const { return m_ahTransformId; }
  bool UseReplayPrevention() const { return m_useReplayPrevention; }
  std::uint32_t ReplayPreventionWindowSize() const { return m_replayPreventionWindowSize; }

 private:
  std::int32_t m_ahTransformId = 0;
  bool m_useReplayPrevention = false;
  std::uint32_t m_replayPreventionWindowSize = 0;
};

class C_ESPTransform : public C_SATransform {
 public:
  C_ESPTransform(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                 std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag, std::int32_t integrityTransformId,
                 std::int32_t cipherTransformId, bool useReplayPrevention, std::uint32_t replayPreventionWindowSize,
                 std::uint16_t cipherKeyLength, std::uint16_t cipherKeyRounds, std::uint32_t vendorPrivateData);
  C_ESPTransform(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::int32_t IntegrityTransformId() const { return m_integrityTransformId; }
  std::int32_t CipherTransformId() const { return m_cipherTransformId; }
  bool UseReplayPrevention() const { return m_useReplayPrevention; }
  std::uint32_t ReplayPreventionWindowSize() const { return m_replayPreventionWindowSize; }
  std::uint16_t CipherKeyLength() const { return m_cipherKeyLength; }
  std::uint16_t CipherKeyRounds() const { return m_cipherKeyRounds; }

 private:
  std::int32_t m_integrityTransformId = 0;
  std::int32_t m_cipherTransformId = 0;
  bool m_useReplayPrevention = false;
  std::uint32_t m_replayPreventionWindowSize = 0;
  std::uint16_t m_cipherKeyLength = 0;
  std::uint16_t m_cipherKeyRounds = 0;
};

class C_IPCompTransform : public C_SATransform {
 public:
  C_IPCompTransform(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                    std::uint32_t maxLifetimeKilobytes, std::uint32_t q2IPFixupFlag, std::int32_t algorithm,
                    std::uint16_t dictionarySize, std::uint32_t vendorPrivateData);
  C_IPCompTransform(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::int32_t Algorithm() const { return m_algorithm; }
  std::uint16_t DictionarySize() const { return m_dictionarySize; }

 private:
  std::int32_t m_algorithm = 0;
  std::uint16_t m_dictionarySize = 0;
};

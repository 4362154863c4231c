// Received phase-1 payloads as the engine reads them: the ID, CERT and CR payloads, the payloads
// of revised RSA encryption decrypted with a payload cipher (KE, ID, CERT), a decrypted nonce,
// the SIG payload, the vendor IDs with the NAT traversal agreement, the NAT-D detection, and the
// whole handling of an informational message (its notify and delete payloads) for a session with
// and without keys. Every parsed view must lie inside the datagram or the decrypted payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcrypto/cryptolib.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/phase1payloads.h"

namespace {

// A session whose "decryption" hands the datagram back as it came.
class FuzzSession : public C_InformationalSession {
 public:
  explicit FuzzSession(bool keys) : m_keys(keys) {
    static const std::uint8_t key[20] = {1, 2, 3};
    (void)mCrypto::CryptoLib::m_grpInstance->CreateKeyedHash(m_rpKey, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed,
                                                             ConstByteArray(key, sizeof key));
  }
  std::uint32_t InformationalUID() const override { return 1; }
  bool KeysDerived() const override { return m_keys; }
  bool ContivityInteropEnabled() override { return m_keys; }
  std::uint32_t HashSize() const override { return 20; }
  const mCrypto::HMACKeySetup* SKEYIDaKey() const override { return m_rpKey.Get(); }
  StatusCode DecryptInformational(const C_ReceivedMessage& received, ConstByteArray& plaintext) override {
    plaintext = received.Bytes();
    return MSUCCESS;
  }
  StatusCode AcceptInformational(const C_ReceivedMessage&) override { return MSUCCESS; }
  void ResetContivityKeepAlives() override {}
  StatusCode RaiseXAUTHFailed() override { return MSUCCESS; }
  StatusCode ExpirePhase1() override { return MSUCCESS; }
  StatusCode ExpirePhase2BySPI(std::uint8_t, const ByteArray& spi) override {
    if (spi.Size() > 0 && spi.Data() == nullptr) std::abort();
    return MSUCCESS;
  }
  void SetPendingNotify(std::uint32_t) override {}

 private:
  bool m_keys;
  TRefPointer<mCrypto::HMACKeySetup> m_rpKey;
};

void Inside(const ByteArray& view, const uint8_t* data, size_t size) {
  if (view.Size() > 0 && (view.Data() < data || view.Data() + view.Size() > data + size)) std::abort();
}

// The peer's payload cipher of revised RSA encryption: AES-128 (block 16) or 3DES (block 8) under
// a fixed key, its IV chain starting from zero for every datagram.
class FuzzPayloadCipher : public C_SessionCipher {
 public:
  explicit FuzzPayloadCipher(bool aes) : m_block(aes ? 16 : 8) {
    static const std::uint8_t key[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    (void)mCrypto::CryptoLib::m_grpInstance->CreateCipherKey(m_rpKey, aes ? 3 : 2, ConstByteArray(key, aes ? 16 : 24));
  }
  std::uint32_t BlockSize() const override { return m_block; }
  StatusCode CreateEncryptor(TAutoPointer<mCrypto::CipherEngine>&, const ByteArray&, OutputStream&) override {
    return MERR_WRONG_STATE;
  }
  StatusCode CreateDecryptor(TAutoPointer<mCrypto::CipherEngine>&, const ByteArray&, OutputStream&) override {
    return MERR_WRONG_STATE;
  }
  StatusCode CreatePayloadEncryptor(TAutoPointer<mCrypto::CipherEngine>&, OutputStream&) override {
    return MERR_WRONG_STATE;
  }
  StatusCode CreatePayloadDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) override {
    if (!m_rpKey) return MERR_WRONG_STATE;
    return m_rpKey->CreateDecryptionEngine(engine, ConstByteArray(m_iv, m_block), target);
  }
  StatusCode SetPayloadIV(const ByteArray&) override { return MSUCCESS; }
  StatusCode SetPeerPayloadIV(const ByteArray& iv) override {
    if (iv.Size() != m_block) std::abort();
    std::memcpy(m_iv, iv.Data(), m_block);
    return MSUCCESS;
  }
  StatusCode ChargeBytes(std::uint32_t, bool) override { return MSUCCESS; }

 private:
  std::uint32_t m_block;
  std::uint8_t m_iv[16] = {};
  TRefPointer<mCrypto::CipherKey> m_rpKey;
};

// The decrypted view lies inside the decrypted payload, which keeps the payload's header.
void InsideDecrypted(const ByteArray& view, const DynamicByteArray& decrypted, const ByteArray& payload) {
  if (decrypted.Size() > payload.Size()) std::abort();
  if (decrypted.Size() >= 4 && std::memcmp(decrypted.Data(), payload.Data(), 4) != 0) std::abort();
  Inside(view, decrypted.Data(), decrypted.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = mCrypto::CryptoLib::Initialize() >= 0;
  (void)started;
  const ConstByteArray datagram(data, static_cast<uint32_t>(size));
  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, datagram);
  if (message.ParsePayloads() < 0) return 0;
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const ConstByteArray& payload = payloads[i].payload;
    StatusCode parsed = MSUCCESS;
    C_VendorIDPayload vid(parsed, payload);
    Inside(vid.Data(), data, size);
    parsed = MSUCCESS;
    C_NATDPayload natd(parsed, payload);
    Inside(natd.Data(), data, size);
    C_NotifyPayload notify(parsed, payload);
    C_DeletePayload deletion(parsed, payload);
    for (std::uint32_t n = 0; parsed >= 0 && n < deletion.SPICount(); ++n) {
      if (deletion.SPIAt(n).Size() != deletion.SPISize()) std::abort();
    }
    TRefPointer<C_Identity> identity;
    (void)ParseIDPayload(payload, identity, true);
    std::uint32_t encoding = 0;
    ConstByteArray certificate;
    if (ReadCertPayload(payload, encoding, certificate) >= 0) Inside(certificate, data, size);
    bool requested = false;
    (void)ReadCertRequestPayload(payload, encoding, requested);
    for (bool aes : {true, false}) {
      FuzzPayloadCipher cipher(aes);
      DynamicByteArray decrypted;
      ConstByteArray value;
      if (DecryptKEPayload(cipher, payload, decrypted, value) >= 0) InsideDecrypted(value, decrypted, payload);
      if (DecryptCertPayload(cipher, payload, decrypted, encoding, certificate) >= 0)
        InsideDecrypted(certificate, decrypted, payload);
      TRefPointer<C_Identity> decryptedIdentity;
      (void)DecryptIDPayload(cipher, payload, decrypted, decryptedIdentity);
    }
    // The "decrypted" nonce of RSA encryption: the payload body itself.
    std::uint8_t nonce[kNonceBufferSize];
    std::uint32_t nonceLength = 0;
    if (ReadDecryptedNonce(PayloadBody(payload), nonce, nonceLength) >= 0 && nonceLength > kNonceBufferSize) std::abort();
  }
  ConstByteArray signature;
  if (ReadSignaturePayload(message, signature) >= 0) Inside(signature, data, size);
  C_NATTraversalState state;
  (void)AgreeNATTraversal(message, 0xBFF, state);
  if (ComputeNATDHashes(mCrypto::kHashSHA1, C_CookiePair{}, IPAddress(10, 0, 0, 1), 500, IPAddress(10, 0, 0, 2), 500,
                        state) >= 0) {
    ProcessNATDPayloads(message, NAT_TRAVERSAL_RFC3947, 1, state);
    ProcessNATDPayloads(message, 2, 1, state);
  }
  for (bool keys : {false, true}) {
    FuzzSession session(keys);
    (void)ProcessInformationalMessage(session, message);
  }
  return 0;
}

/*
 * Cuts a byte stream into cipher blocks, runs them through the wrapper's context and writes the
 * results to the target stream. Write gathers bytes in m_block until a block is full and hands it
 * to the direction's CBCProcessBlock, which copies it to the output and ciphers it there through
 * CipherBlockInPlace. Complete deals with what is left in m_block and closes the context through
 * FinishCipher. InitializeCipher opens that context during construction, and m_bInitialized tells
 * whether it is usable: after a successful Complete, further blocks are refused.
 */
#include "mcrypto/cbcengine.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

namespace mCrypto {

namespace {

constexpr std::uint32_t kStreamNotOpenMessage = 99353942;

// A block of ciphertext or plaintext on the stack, zeroed however the call ends.
class ScratchBlock {
 public:
  ScratchBlock() = default;
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  ~ScratchBlock() { SecureZero(m_bytes, sizeof m_bytes); }
  uint8_t* Data() { return m_bytes; }

 private:
  uint8_t m_bytes[CBCEngine::kMaxBlockSize];
};

}  // namespace

StatusCode CipherEngine::Write(const ByteArray& view) { return m_target.Write(view); }

StatusCode CipherEngine::Flush() { return m_target.Flush(); }

// The cap keeps a block within m_block and ScratchBlock. The name is kept as a pointer, so it must
// outlive the engine; the concrete classes pass literals.
CBCEngine::CBCEngine(const char* name, CryptoLib* lib, OutputStream& target, uint32_t blockSize)
    : CipherEngine(lib, target), m_name(name), m_blockSize(blockSize <= kMaxBlockSize ? blockSize : kMaxBlockSize) {}

CBCEngine::~CBCEngine() {
  // Still set when the message was abandoned before FinishCipher, which nulls it.
  if (m_pCipherCtx != nullptr) cryptowrap_symm_cipher_terminate(m_pCipherCtx);
  SecureZero(m_block, sizeof m_block);
}

// Called from a constructor that has no status to return, so a failure shows up later, as
// MERR_WRONG_STATE from CBCProcessBlock or Complete.
void CBCEngine::InitializeCipher(int direction, const CipherKey& key, const ByteArray& iv) {
  CryptoLib* lib = GetCryptoLib();
  const ConstByteArray keyBytes = key.GetKeyBytes();
  const CryptoWrapResult result = cryptowrap_symm_cipher_initialize(
      lib != nullptr ? lib->GetLibraryContext() : nullptr, key.GetCipherType(), direction, 0, keyBytes.Data(),
      keyBytes.Size(), iv.Data(), iv.Size(), &m_pCipherCtx);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "%s::<ctor>: *ERROR* cryptowrap_symm_cipher_initialize() returned %d", m_name,
             static_cast<int>(result));
    m_pCipherCtx = nullptr;
    return;
  }
  m_bInitialized = true;
}

// Keeps m_buffered below m_blockSize between successful calls. With 16-byte blocks, 10 bytes
// buffered and 40 written, 6 bytes fill the first block, 32 go through the loop as two blocks and
// 2 stay buffered.
StatusCode CBCEngine::Write(const ByteArray& view) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), kStreamNotOpenMessage, "Stream is not open.");
    return MERR_WRONG_STATE;
  }
  uint32_t left = view.Size();
  if (left == 0) return MSUCCESS;
  const uint8_t* input = view.Data();
  const uint32_t room = m_blockSize - m_buffered;
  if (left < room) {
    std::memcpy(m_block + m_buffered, input, left);
    m_buffered += left;
    return MSUCCESS;
  }

  ScratchBlock output;
  // A view of output, not a copy: it shows each block's result as CBCProcessBlock overwrites the
  // one before.
  const ConstByteArray outputBlock(output.Data(), m_blockSize);
  std::memcpy(m_block + m_buffered, input, room);
  input += room;
  left -= room;
  StatusCode status = CBCProcessBlock(output.Data(), m_block);
  if (status < 0) return status;
  m_buffered = 0;
  if (status = Target().Write(outputBlock); status < 0) return status;

  for (; left >= m_blockSize; input += m_blockSize, left -= m_blockSize) {
    if (status = CBCProcessBlock(output.Data(), input); status < 0) return status;
    if (status = Target().Write(outputBlock); status < 0) return status;
  }
  if (left > 0) std::memcpy(m_block, input, left);
  m_buffered = left;
  return MSUCCESS;
}

// Input and output are the same buffer, so the caller's copy must be in its final place already.
// An unexpected byte count is only logged, and the call still succeeds.
StatusCode CBCEngine::CipherBlockInPlace(const char* operation, uint8_t* block) {
  unsigned int produced = 0;
  const CryptoWrapResult result =
      cryptowrap_symm_cipher_process_block(m_pCipherCtx, block, m_blockSize, block, &produced);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "%s::%s: *ERROR* cryptowrap_symm_cipher_process_block() returned %d", m_name, operation,
             static_cast<int>(result));
    return MERR_FAILED;
  }
  if (produced != m_blockSize)
    LogWarning(GetGlobalLog(), 0,
               "%s::%s: *WARNING* cryptowrap_symm_cipher_process_block() returned %u bytes for a %u-byte block", m_name,
               operation, produced, static_cast<unsigned>(m_blockSize));
  return MSUCCESS;
}

void CBCEngine::FinishCipher() {
  // Without padding the wrapper has nothing left to give; a block's room is more than enough.
  ScratchBlock tail;
  unsigned int produced = 0;
  const CryptoWrapResult result = cryptowrap_symm_cipher_complete(m_pCipherCtx, tail.Data(), &produced);
  if (cryptowrap_is_error(result))
    LogWarning(GetGlobalLog(), 0, "%s::Complete: *WARNING* cryptowrap_symm_cipher_complete() returned %d", m_name,
               static_cast<int>(result));
  if (produced != 0)
    LogWarning(GetGlobalLog(), 0, "%s::Complete: *WARNING* cryptowrap_symm_cipher_complete() returned %u bytes", m_name,
               produced);
  // Freed only after the completing call, which still uses the context. Nulling the pointer keeps
  // the destructor from terminating it again, and clearing the flag makes a second Complete fail
  // with MERR_WRONG_STATE.
  cryptowrap_symm_cipher_terminate(m_pCipherCtx);
  m_pCipherCtx = nullptr;
  m_bInitialized = false;
}

// ---- Encryption ----

StatusCode CBCEncryptionEngine::CBCProcessBlock(uint8_t* output, const uint8_t* input) {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::CBCEncryptionEngine::CBCProcessBlock: *ERROR* cipher not initialized");
    return MERR_WRONG_STATE;
  }
  // Copying first leaves the caller's input unchanged, and memmove allows output and input to be
  // the same block.
  std::memmove(output, input, m_blockSize);
  const StatusCode status = EncryptBlock(output);
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode CBCEncryptionEngine::EncryptBlock(uint8_t* block) { return CipherBlockInPlace("EncryptBlock", block); }

StatusCode CBCEncryptionEngine::Complete() {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::CBCEncryptionEngine::Complete: *ERROR* cipher not initialized");
    return MERR_WRONG_STATE;
  }
  if (m_buffered > 0) {
    // With 16-byte blocks and 5 bytes left, 11 zeros are added. Their number is not recorded in
    // the ciphertext, so the receiver has to know the true length.
    std::memset(m_block + m_buffered, 0, m_blockSize - m_buffered);
    ScratchBlock output;
    StatusCode status = CBCProcessBlock(output.Data(), m_block);
    if (status < 0) return status;
    m_buffered = 0;
    if (status = Target().Write(ConstByteArray(output.Data(), m_blockSize)); status < 0) return status;
  }
  FinishCipher();
  return MSUCCESS;
}

// ---- Decryption ----

StatusCode CBCDecryptionEngine::CBCProcessBlock(uint8_t* output, const uint8_t* input) {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::CBCDecryptionEngine::CBCProcessBlock: *ERROR* cipher not initialized");
    return MERR_WRONG_STATE;
  }
  std::memmove(output, input, m_blockSize);
  const StatusCode status = DecryptBlock(output);
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode CBCDecryptionEngine::DecryptBlock(uint8_t* block) { return CipherBlockInPlace("DecryptBlock", block); }

StatusCode CBCDecryptionEngine::Complete() {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::CBCDecryptionEngine::Complete: *ERROR* cipher not initialized");
    return MERR_WRONG_STATE;
  }
  // A ciphertext of whole blocks has been written out already; a tail is not a block and cannot
  // be deciphered, so the message is malformed rather than silently shorter.
  const uint32_t partial = m_buffered;
  m_buffered = 0;
  // Comes before the test for a tail, so the context is closed for a malformed message too. Of 20
  // bytes in 8-byte blocks, 16 have been deciphered and passed to the target by Write, and the
  // last 4 cause the error.
  FinishCipher();
  if (partial > 0) {
    LogError(GetGlobalLog(), 0,
             "mCrypto::CBCDecryptionEngine::Complete: *ERROR* ciphertext ends in a partial block of %u bytes",
             static_cast<unsigned>(partial));
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}

}  // namespace mCrypto

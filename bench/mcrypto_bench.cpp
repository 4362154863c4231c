// One Diffie-Hellman exchange (phase 1 and phase 2) per Oakley group through mCrypto: the
// crypto library's group constants, their bytes, the wrapper's two phases in the library's
// context and the results stored as big numbers, as the IKE service's engine does it. Beside it,
// in the same run, raw OpenSSL BN_mod_exp for g^x mod p and y^x mod p with the same exponent
// size, plain and with the exponent marked constant-time (which the wrapper's kit uses).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <vector>

#include "kvvcrypto/cryptowrap.h"
#include "mcrypto/bnbignumber.h"
#include "mcrypto/cryptolib.h"

#include "bench_help.h"

namespace {

using Bytes = std::vector<unsigned char>;

mCrypto::CryptoLib& Library() {
  static mCrypto::CryptoLib* lib = [] {
    if (mCrypto::CryptoLib::Initialize() != MSUCCESS) std::abort();
    return mCrypto::CryptoLib::m_grpInstance.Get();
  }();
  return *lib;
}

Bytes Read(const BNBigNumber& number, uint32_t size) {
  Bytes bytes(size);
  if (number.GetBytes(MutableByteArray(bytes.data(), size)) != MSUCCESS) std::abort();
  return bytes;
}

// The private value as long as the prime, the longest the exchange uses.
uint32_t ExponentBytes(int group) { return group == 1 ? 96 : group == 2 ? 128 : 192; }

// A peer's public value for the group, made once outside the timing.
Bytes PeerPublicValue(int group) {
  mCrypto::CryptoLib& lib = Library();
  TRefPointer<BNBigNumber> rpPrime, rpGenerator;
  if (lib.GetDHPrime(rpPrime, group) != MSUCCESS || lib.GetDHGenerator(rpGenerator) != MSUCCESS) std::abort();
  const uint32_t length = rpPrime->GetLength();
  const Bytes prime = Read(*rpPrime, length), generator = Read(*rpGenerator, 1);
  Bytes value(length);
  unsigned int produced = length;
  CryptoWrap_KeyExchange_Ctx* ctx = nullptr;
  if (cryptowrap_key_exchange_phase1(lib.GetLibraryContext(), prime.data(), length, generator.data(), 1, 32, &ctx,
                                     value.data(), &produced) != 0)
    std::abort();
  cryptowrap_key_exchange_terminate(ctx);
  return value;
}

void MCryptoExchange(benchmark::State& state) {
  const int group = static_cast<int>(state.range(0));
  mCrypto::CryptoLib& lib = Library();
  StatusCode status = MSUCCESS;
  const Bytes peerValue = PeerPublicValue(group);
  TRefPointer<BNBigNumber> rpPeer =
      new BNBigNumber(status, ConstByteArray(peerValue.data(), static_cast<uint32_t>(peerValue.size())));
  if (status < 0) std::abort();
  for (auto _ : state) {
    TRefPointer<BNBigNumber> rpPrime, rpGenerator;
    if (lib.GetDHPrime(rpPrime, group) != MSUCCESS || lib.GetDHGenerator(rpGenerator) != MSUCCESS) std::abort();
    const uint32_t length = rpPrime->GetLength();
    const Bytes prime = Read(*rpPrime, length);
    const Bytes generator = Read(*rpGenerator, rpGenerator->GetLength());
    BNBigNumber publicValue(status, 0ul), sharedKey(status, 0ul);

    // Phase 1: a private value and our public value.
    Bytes buffer(length);
    unsigned int produced = length;
    CryptoWrap_KeyExchange_Ctx* ctx = nullptr;
    if (cryptowrap_key_exchange_phase1(lib.GetLibraryContext(), prime.data(), length, generator.data(),
                                       static_cast<unsigned>(generator.size()), ExponentBytes(group), &ctx,
                                       buffer.data(), &produced) != 0)
      state.SkipWithError("phase 1 failed");
    publicValue.Clear();
    if (publicValue.AddAssign(ConstByteArray(buffer.data(), length)) < 0) std::abort();

    // Phase 2: the shared key from the peer's value.
    const Bytes peer = Read(*rpPeer, rpPeer->GetLength());
    produced = length;
    if (cryptowrap_key_exchange_phase2(ctx, peer.data(), static_cast<unsigned>(peer.size()), buffer.data(), &produced) !=
        0)
      state.SkipWithError("phase 2 failed");
    sharedKey.Clear();
    if (sharedKey.AddAssign(ConstByteArray(buffer.data(), length)) < 0) std::abort();
    cryptowrap_key_exchange_terminate(ctx);
    benchmark::DoNotOptimize(sharedKey.GetLength());
  }
}

void RawModExp(benchmark::State& state, bool constantTime) {
  const int group = static_cast<int>(state.range(0));
  BIGNUM* p = group == 1 ? BN_get_rfc2409_prime_768(nullptr)
              : group == 2 ? BN_get_rfc2409_prime_1024(nullptr)
                           : BN_get_rfc3526_prime_1536(nullptr);
  BIGNUM* g = BN_new();
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* pub = BN_new();
  BIGNUM* shared = BN_new();
  BN_CTX* bn = BN_CTX_new();
  const Bytes peer = PeerPublicValue(group);
  if (p == nullptr || bn == nullptr || BN_set_word(g, 2) != 1 ||
      BN_rand(x, static_cast<int>(ExponentBytes(group) * 8), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_bin2bn(peer.data(), static_cast<int>(peer.size()), y) == nullptr)
    std::abort();
  if (constantTime) BN_set_flags(x, BN_FLG_CONSTTIME);
  for (auto _ : state) {
    if (BN_mod_exp(pub, g, x, p, bn) != 1 || BN_mod_exp(shared, y, x, p, bn) != 1) state.SkipWithError("BN_mod_exp");
    benchmark::DoNotOptimize(shared);
  }
  BN_CTX_free(bn);
  BN_clear_free(shared);
  BN_free(pub);
  BN_free(y);
  BN_clear_free(x);
  BN_free(g);
  BN_free(p);
}

void RawBnModExp(benchmark::State& state) { RawModExp(state, false); }
void RawBnModExpConstTime(benchmark::State& state) { RawModExp(state, true); }

BENCHMARK(MCryptoExchange)->ArgName("group")->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawBnModExp)->ArgName("group")->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawBnModExpConstTime)->ArgName("group")->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

// By default 15 repetitions, reported as their mean, median and spread, run in random order so
// that a change in the machine's load during the run falls on all kinds alike. Flags given on the
// command line come later and win.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=15";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, aggregates, interleave});
  int count = static_cast<int>(args.size());
  kvbench::Initialize(&count, args.data(),
                      "usage: mcrypto_bench [benchmark flags]\n"
                      "One Diffie-Hellman exchange per Oakley group (1, 2, 5) through mCrypto, beside raw\n"
                      "OpenSSL BN_mod_exp, plain and constant-time; 15 repetitions in random order by default.\n");
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

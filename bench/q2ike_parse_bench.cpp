// The payload chain of a received ISAKMP message: the parse of 16, 64 and 256 payloads (the most a
// message may hold), whose cost per payload ("per_payload", seconds) stays flat, and a datagram of
// 16,000 empty payloads, refused after a walk of no more than the bound's headers (its
// "per_payload" is over all 16,000). Every payload is an empty vendor ID, the cheapest to walk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "q2ike/engine/isakmpmessage.h"

namespace {

std::vector<std::uint8_t> Chain(std::uint32_t payloads) {
  std::vector<std::uint8_t> message(28, 0);
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(i + 1);
  message[16] = NEXT_PAYLOAD_VENDOR_ID;
  message[17] = 0x10;
  message[18] = 2;
  for (std::uint32_t i = 0; i < payloads; ++i) {
    const std::uint8_t next = i + 1 < payloads ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_NONE;
    message.insert(message.end(), {next, 0, 0, 4});
  }
  const std::uint32_t n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) message[24 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return message;
}

// Each iteration parses a batch of fresh messages (the vector grows one element at a time, so a
// message whose vector already has its block would hide what a first parse costs); only the
// parses are timed, not the making of the messages and their digests.
void Parse(benchmark::State& state) {
  if (mCrypto::CryptoLib::Initialize() < 0) std::abort();
  const auto payloads = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t batch = payloads >= 4096 ? 1 : 4096 / payloads;
  const std::vector<std::uint8_t> bytes = Chain(payloads);
  const ConstByteArray view(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  const StatusCode expected = payloads <= C_ReceivedMessage::kMaxPayloads ? MSUCCESS : MERR_MALFORMED;
  for (auto _ : state) {
    std::vector<std::unique_ptr<C_ReceivedMessage>> messages;
    for (std::uint32_t i = 0; i < batch; ++i) {
      StatusCode status = MSUCCESS;
      messages.push_back(std::make_unique<C_ReceivedMessage>(status, view));
      if (status < 0) std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& message : messages) {
      if (message->ParsePayloads() != expected) std::abort();
      benchmark::DoNotOptimize(message->Payloads().Count());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["per_payload"] = benchmark::Counter(static_cast<double>(payloads) * batch,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  mCrypto::CryptoLib::Terminate();
}

}  // namespace

BENCHMARK(Parse)->Arg(16)->Arg(64)->Arg(256)->Arg(16000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// libFuzzer target: the LZS decompressor alone. The first byte chooses how the rest is cut into
// source pieces and how large the destination chunks are; the output is bounded as IPComp
// bounds it. Whatever decodes is compressed again and must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvtp/road/lzs.h"

namespace {

constexpr std::size_t kMostOutput = 65536;

// 0 on a failure or output past the bound; the bytes in out.
bool Decode(const std::uint8_t* data, std::size_t size, std::size_t piece, std::size_t room,
            std::vector<std::uint8_t>* out) {
  std::vector<std::uint8_t> history(LZS_SizeOfCompressionHistory());
  LZS_InitHistory(history.data());
  std::vector<std::uint8_t> chunk(room);
  std::size_t at = 0;
  for (bool end = false; !end;) {
    std::uint32_t give = static_cast<std::uint32_t>(size - at < piece ? size - at : piece);
    end = at + give == size;
    const std::uint8_t* source = data + at;
    std::uint16_t status = 0;
    do {
      std::uint8_t* dest = chunk.data();
      std::uint32_t free_room = static_cast<std::uint32_t>(room);
      status = LZS_Decompress(&source, &dest, &give, &free_room, history.data(), end ? LZS_FLUSH : 0);
      out->insert(out->end(), chunk.data(), dest);
      if (status == 0 || out->size() > kMostOutput) return false;
    } while (end ? status == LZS_DEST_EXHAUSTED : (status & LZS_DEST_EXHAUSTED) != 0);
    if (give != 0) __builtin_trap();  // every source byte is taken
    at = source - data;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  std::size_t piece = 1 + (data[0] & 0x0F) * 37;
  std::size_t room = data[0] & 0x80 ? 1024 : 1 + (data[0] >> 4);
  std::vector<std::uint8_t> plain;
  if (!Decode(data + 1, size - 1, piece, room, &plain)) return 0;

  std::vector<std::uint8_t> history(LZS_SizeOfCompressionHistory());
  LZS_InitHistory(history.data());
  std::vector<std::uint8_t> packed(plain.size() * 9 / 8 + 16);
  const std::uint8_t* source = plain.data();
  std::uint8_t* dest = packed.data();
  std::uint32_t left = static_cast<std::uint32_t>(plain.size());
  std::uint32_t room_left = static_cast<std::uint32_t>(packed.size());
  if (LZS_Compress(&source, &dest, &left, &room_left, history.data(), 0, 1) == 0) __builtin_trap();
  if (LZS_Compress(&source, &dest, &left, &room_left, history.data(), LZS_FLUSH, 1) != LZS_END) __builtin_trap();
  std::vector<std::uint8_t> again;
  if (!Decode(packed.data(), static_cast<std::size_t>(dest - packed.data()), 64, 1024, &again) || again != plain)
    __builtin_trap();
  return 0;
}

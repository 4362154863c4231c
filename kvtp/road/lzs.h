// LZS (ANSI X3.241) in the bit format of PPP's and IPComp's LZS (RFC 1974, RFC 2395): a token
// is a literal (0 and eight bits) or a string (1, an offset of 1 and seven bits below 128 or 0
// and eleven bits, then its length); the end marker 110000000 and zero bits to the byte boundary
// close the data. Bits are packed from the most significant end of each byte. The history holds
// the last 2047 bytes.
//
// Both directions work in pieces: the calls advance the source and destination pointers and
// counts, and keep whatever a full destination or a short source leaves in the history area, so
// the next call goes on where this one stopped. The result is a status of these bits; 0 is a
// failure (damaged data, an offset before the start of the output, data cut short at the end).
#pragma once

#include <cstdint>

inline constexpr std::uint16_t LZS_SOURCE_EXHAUSTED = 1;  // every source byte taken
inline constexpr std::uint16_t LZS_DEST_EXHAUSTED = 2;    // the destination is full: call again
inline constexpr std::uint16_t LZS_END = 4;               // end marker written or read

// The flush flag of LZS_Compress (end the data: the end marker and the padding) and the end
// flag of LZS_Decompress (no more source: the end marker must have been seen).
inline constexpr std::uint16_t LZS_FLUSH = 1;

// Size of the history area the calls work in.
std::uint32_t LZS_SizeOfCompressionHistory();
// Makes the area a fresh history for either direction.
void LZS_InitHistory(void* history);

// performance 0 searches fewer earlier strings than the higher values; flag bits other than
// LZS_FLUSH change nothing. LZS_DEST_EXHAUSTED while output is still due, else
// LZS_SOURCE_EXHAUSTED (the source taken; without the flush the last bytes may wait in the
// history for more) or, with the flush, LZS_END once everything is written.
std::uint16_t LZS_Compress(const std::uint8_t** source, std::uint8_t** dest, std::uint32_t* source_count,
                           std::uint32_t* dest_count, void* history, std::uint16_t flags, std::uint16_t performance);
// LZS_DEST_EXHAUSTED while output is still due, LZS_END once the end marker is read (bytes
// behind it are taken and ignored), else LZS_SOURCE_EXHAUSTED; with LZS_FLUSH, 0 unless the end
// marker was read.
std::uint16_t LZS_Decompress(const std::uint8_t** source, std::uint8_t** dest, std::uint32_t* source_count,
                             std::uint32_t* dest_count, void* history, std::uint16_t flags);

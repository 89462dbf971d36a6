// The worker messages on the wire, as both ends read and write them.
//
//   offset 0   4 bytes  magic "PMWK"
//   offset 4   4 bytes  type code, four upper-case ASCII letters
//   offset 8   8 bytes  payload length n, unsigned, little-endian, in bytes
//   offset 16  n bytes  payload, the sender's bytes unchanged
//
// Messages follow one another with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rt::wire {

inline constexpr std::string_view kMagic = "PMWK";
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kCodeSize = 4;
inline constexpr size_t kLengthSize = 8;
inline constexpr size_t kHeaderSize = kMagicSize + kCodeSize + kLengthSize;

// Worker to parent: ask for the first job (no payload).
inline constexpr std::string_view kJobRequested = "RQST";
// Parent to worker: a job text.
inline constexpr std::string_view kJobRun = "JRUN";
// Worker to parent: the verdict of a job.
inline constexpr std::string_view kJobCompleted = "CPLT";
// Worker to parent: a progress text.
inline constexpr std::string_view kProgress = "PRGS";
// Worker to parent: the text of a job that failed.
inline constexpr std::string_view kError = "ERRR";

inline void PutUint64LE(char* out, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
}

inline uint64_t GetUint64LE(const char* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return value;
}

}  // namespace rt::wire

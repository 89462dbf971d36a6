/*
 * Measures and joins strings by their encoding tags, without checking that the bytes are valid.
 */
#include "platform/String.h"

namespace rt {

int64_t Len(const String& s) {
  if (s.Encoding() != TextEncoding::kUTF8) return static_cast<int64_t>(s.ByteLength());
  int64_t count = 0;
  // The bytes 61 C3 A9 count as 2.
  for (const char c : s.View()) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

String operator+(const String& a, const String& b) {
  const TextEncoding encoding = a.Encoding() != TextEncoding::kNone ? a.Encoding() : b.Encoding();
  return String(Bytes::Join(a.ToBytes(), b.ToBytes()), encoding);
}

String operator+(const String& a, EndOfLineType /*eol*/) {
  // Tagged like `a`, because a UTF-8 line ending would make an untagged `a` come out as UTF-8.
  return a + String(EndOfLineType::kBytes, a.Encoding());
}

}  // namespace rt

// The framework's string: a byte sequence tagged with a text encoding.
// Bytes stay bytes: nothing here converts between encodings. Copies share
// their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace rt {

// A text encoding; kNone marks bytes of no known encoding, such as the
// payload of a received message.
enum class TextEncoding : uint8_t { kNone, kUTF8 };

struct Encodings {
  static constexpr TextEncoding UTF8 = TextEncoding::kUTF8;
};

class String {
 public:
  String() = default;
  // A UTF-8 literal or text of the program.
  String(const char* text)  // NOLINT(google-explicit-constructor)
      : String(std::string_view(text)) {}
  explicit String(std::string_view text, TextEncoding encoding = TextEncoding::kUTF8)
      : bytes_(Bytes::Copy(text)), encoding_(encoding) {}
  explicit String(Bytes bytes, TextEncoding encoding = TextEncoding::kNone)
      : bytes_(std::move(bytes)), encoding_(encoding) {}

  const Bytes& ToBytes() const { return bytes_; }
  std::string_view View() const { return bytes_.View(); }
  std::string ToStdString() const { return bytes_.ToStdString(); }
  size_t ByteLength() const { return bytes_.Size(); }
  bool Empty() const { return bytes_.Empty(); }
  TextEncoding Encoding() const { return encoding_; }

 private:
  Bytes bytes_;
  TextEncoding encoding_ = TextEncoding::kNone;
};

// Equal when the bytes are equal; the encoding tags are not compared.
inline bool operator==(const String& a, const String& b) {
  return a.View() == b.View();
}
inline bool operator==(const String& a, std::string_view b) {
  return a.View() == b;
}
inline bool operator==(const String& a, const char* b) {
  return a.View() == std::string_view(b);
}

// The length in characters of the string's encoding (in bytes for kNone).
int64_t Len(const String& s);

// The same bytes, tagged with `encoding`.
inline String DefineEncoding(const String& s, TextEncoding encoding) {
  return String(s.ToBytes(), encoding);
}

// Concatenation; the result takes the left side's encoding, or the right
// side's when the left one has none.
String operator+(const String& a, const String& b);

// The platform line ending, appended by `text + EndOfLine`.
struct EndOfLineType {
  static constexpr std::string_view kBytes = "\n";
};
inline constexpr EndOfLineType EndOfLine{};
String operator+(const String& a, EndOfLineType eol);

}  // namespace rt

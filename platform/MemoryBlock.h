// A block of bytes, as the message writer builds it. It shares its bytes
// with the views it was made from and with the strings made from it.
#pragma once

#include <cstddef>

#include "platform/Bytes.h"
#include "platform/String.h"

namespace rt {

class MemoryBlock {
 public:
  MemoryBlock() = default;
  explicit MemoryBlock(Bytes bytes) : bytes_(std::move(bytes)) {}

  size_t Size() const { return bytes_.Size(); }
  const Bytes& ToBytes() const { return bytes_; }
  // The whole block as a string of no encoding; no bytes are copied.
  String StringValue() const { return String(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace rt

// The framework's one-dimensional array: reading outside it raises
// OutOfBoundsException instead of reading memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/RuntimeException.h"

namespace rt {

template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(std::vector<T> items) : items_(std::move(items)) {}

  int64_t Count() const { return static_cast<int64_t>(items_.size()); }
  const T& At(int64_t index) const {
    if (index < 0 || index >= Count()) {
      throw OutOfBoundsException("index " + std::to_string(index) + " is outside the array", 0);
    }
    return items_[static_cast<size_t>(index)];
  }

 private:
  std::vector<T> items_;
};

}  // namespace rt

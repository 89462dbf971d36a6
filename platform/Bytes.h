// Shared byte storage and views of it: the memory behind the framework's
// strings and byte blocks.
//
// A Storage is one growable buffer. Its claimed range [front, back) holds
// bytes that views may refer to; room before `front` (headroom) lets a
// prefix be written in place, so that "FAILED" + line ending + a large output,
// and then a 16-byte message header, are put in front of the output without
// copying it. Large buffers live in their own mapping and grow with mremap,
// which moves pages instead of copying them.
//
// Everything here is used from the process's one OS thread (see Fiber.h);
// none of it is synchronised.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace rt {

class Storage {
 public:
  // A buffer of at least `capacity` bytes whose claimed range starts, empty,
  // at `headroom`.
  static std::shared_ptr<Storage> Create(size_t capacity, size_t headroom = 0);
  // A buffer holding a copy of `bytes` after `headroom` bytes of room.
  static std::shared_ptr<Storage> CopyOf(std::string_view bytes, size_t headroom = 0);

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // The base address; it changes when the buffer grows.
  char* Data() { return data_; }
  const char* Data() const { return data_; }
  size_t Capacity() const { return capacity_; }
  size_t Front() const { return front_; }
  size_t Back() const { return back_; }

  // Room free after Back(); grows the buffer to at least `extra` free bytes.
  // Throws OutOfMemoryException when the memory cannot be had.
  void EnsureRoom(size_t extra);
  // Claims `n` more bytes at the back, after they have been written there.
  void CommitBack(size_t n) { back_ += n; }
  // Claims `n` bytes before Front(); the caller writes them. Requires n <= Front().
  void ClaimFront(size_t n) { front_ -= n; }
  // Sets the claimed range anew; for the owner of a buffer that no view shares.
  void Reset(size_t front, size_t back) {
    front_ = front;
    back_ = back;
  }

 private:
  Storage() = default;
  void Grow(size_t minCapacity);

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t front_ = 0;
  size_t back_ = 0;
  bool mapped_ = false;
};

// An immutable view of bytes in a shared Storage; copying a view copies no
// bytes. The empty view has no storage.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<Storage> storage, size_t offset, size_t size)
      : storage_(std::move(storage)), offset_(offset), size_(size) {}
  // A fresh copy of `bytes`.
  static Bytes Copy(std::string_view bytes) {
    if (bytes.empty()) return {};
    return {Storage::CopyOf(bytes), 0, bytes.size()};
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  const char* Data() const { return storage_ ? storage_->Data() + offset_ : nullptr; }
  // Valid until the storage grows or the view's storage is released.
  std::string_view View() const { return {Data(), size_}; }
  std::string ToStdString() const { return std::string(View()); }

  // The `n` bytes from `start`; both are clamped to the view.
  Bytes Sub(size_t start, size_t n) const;

  // `prefix` followed by `rest`. Written in place in front of `rest` when its
  // storage has headroom that no other view claims; else one new buffer.
  static Bytes Join(std::string_view prefix, const Bytes& rest);
  static Bytes Join(const Bytes& a, const Bytes& b);

  const std::shared_ptr<Storage>& StorageRef() const { return storage_; }
  size_t Offset() const { return offset_; }

 private:
  std::shared_ptr<Storage> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

inline bool operator==(const Bytes& a, const Bytes& b) {
  return a.View() == b.View();
}

}  // namespace rt

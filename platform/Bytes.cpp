#include "platform/Bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "platform/RuntimeException.h"

namespace rt {
namespace {

// Below this a buffer lives on the heap; above it in a mapping of its own,
// which mremap can grow without copying.
constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kPage = 4096;

size_t RoundToPage(size_t n) {
  return (n + kPage - 1) & ~(kPage - 1);
}

// Large buffers are filled at the speed of a pipe or a socket, and page
// faults then cost as much as the copying; huge pages cut their number. A
// hint only: where the system declines, nothing changes.
void AdviseHugePages(void* p, size_t size) {
  madvise(p, size, MADV_HUGEPAGE);
}

[[noreturn]] void ThrowOutOfMemory(size_t n) {
  throw OutOfMemoryException("cannot allocate " + std::to_string(n) + " bytes", 12);
}

}  // namespace

std::shared_ptr<Storage> Storage::Create(size_t capacity, size_t headroom) {
  std::shared_ptr<Storage> s(new Storage());
  s->Grow(std::max<size_t>(capacity + headroom, 16));
  s->front_ = s->back_ = headroom;
  return s;
}

std::shared_ptr<Storage> Storage::CopyOf(std::string_view bytes, size_t headroom) {
  auto s = Create(bytes.size(), headroom);
  if (!bytes.empty()) std::memcpy(s->data_ + headroom, bytes.data(), bytes.size());
  s->back_ = headroom + bytes.size();
  return s;
}

Storage::~Storage() {
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

void Storage::EnsureRoom(size_t extra) {
  if (capacity_ - back_ >= extra) return;
  if (extra > SIZE_MAX / 2 - back_) ThrowOutOfMemory(extra);
  Grow(std::max(back_ + extra, capacity_ * 2));
}

void Storage::Grow(size_t minCapacity) {
  if (minCapacity <= capacity_) return;
  if (minCapacity < kMapThreshold) {
    void* p = std::realloc(data_, minCapacity);  // NOLINT(cppcoreguidelines-no-malloc)
    if (p == nullptr) ThrowOutOfMemory(minCapacity);
    data_ = static_cast<char*>(p);
    capacity_ = minCapacity;
    return;
  }
  const size_t size = RoundToPage(minCapacity);
  if (mapped_) {
    void* p = mremap(data_, capacity_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) ThrowOutOfMemory(size);
    data_ = static_cast<char*>(p);
    AdviseHugePages(data_, size);
  } else {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ThrowOutOfMemory(size);
    if (back_ > 0) std::memcpy(p, data_, back_);
    std::free(data_);  // NOLINT(cppcoreguidelines-no-malloc)
    data_ = static_cast<char*>(p);
    mapped_ = true;
    AdviseHugePages(data_, size);
  }
  capacity_ = size;
}

Bytes Bytes::Sub(size_t start, size_t n) const {
  start = std::min(start, size_);
  n = std::min(n, size_ - start);
  if (n == 0) return {};
  return {storage_, offset_ + start, n};
}

Bytes Bytes::Join(std::string_view prefix, const Bytes& rest) {
  if (prefix.empty()) return rest;
  if (rest.Empty()) return Copy(prefix);
  Storage& s = *rest.storage_;
  if (rest.offset_ == s.Front() && prefix.size() <= s.Front()) {
    s.ClaimFront(prefix.size());
    std::memcpy(s.Data() + s.Front(), prefix.data(), prefix.size());
    return {rest.storage_, s.Front(), prefix.size() + rest.size_};
  }
  auto fresh = Storage::Create(prefix.size() + rest.size_);
  std::memcpy(fresh->Data(), prefix.data(), prefix.size());
  std::memcpy(fresh->Data() + prefix.size(), rest.Data(), rest.size_);
  fresh->CommitBack(prefix.size() + rest.size_);
  return {std::move(fresh), 0, prefix.size() + rest.size_};
}

Bytes Bytes::Join(const Bytes& a, const Bytes& b) {
  return Join(a.View(), b);
}

}  // namespace rt

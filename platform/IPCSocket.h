// The local stream socket: a connecting Unix-domain stream socket, watched
// by the event loop. Its events are raised only from inside an event-loop
// pass, on the main fiber, and so never before Connect has returned.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/ClassRecord.h"
#include "platform/EventLoop.h"
#include "platform/Fd.h"
#include "platform/Fiber.h"
#include "platform/RuntimeException.h"
#include "platform/String.h"

namespace rt {

// Bytes received and not yet read: one buffer and a read offset. The front
// is dropped by moving the offset; the buffer is compacted only when the
// read part is large, so every byte is copied in once and seldom again.
class Inbox {
 public:
  size_t Size() const { return storage_ ? storage_->Back() - read_ : 0; }
  // The unread bytes; the view shares the buffer.
  Bytes Unread() const { return {storage_, read_, Size()}; }
  // The first `n` unread bytes, for a look before they are taken; valid
  // until bytes are added. Requires n <= Size().
  std::string_view Peek(size_t n) const { return {storage_->Data() + read_, n}; }
  void Consume(size_t n) { read_ += n; }
  // Reads what `fd` has, at most `limit` bytes. Gives the count read, 0 at
  // the end of the stream, -1 when nothing is there yet; raises for errors.
  ssize_t ReadFrom(int fd, size_t limit);
  // Adds `bytes` at the end, as if they had been read.
  void Append(std::string_view bytes);

 private:
  // Makes at least `want` bytes free after the unread ones.
  void MakeRoom(size_t want);
  std::shared_ptr<Storage> storage_;
  size_t read_ = 0;
};

class IPCSocket : public Object, public Pollable {
 public:
  // The error number of a connection that the peer closed.
  static constexpr int64_t kNormalDisconnection = 102;

  IPCSocket() = default;
  ~IPCSocket() override;

  void SetPath(const String& path) { path_ = path; }
  const String& Path() const { return path_; }

  // Starts connecting to Path and returns without waiting. Connected or
  // Error follows from a later pass; a path that cannot be a socket address
  // (too long for it, or holding a NUL byte) is an Error, never another
  // path. While the listener's backlog is full the attempt is made again
  // from the passes, at growing intervals, until it succeeds or fails
  // otherwise. Only a peer of this process's own user or root is accepted.
  void Connect();

  bool IsConnected() const { return state_ == State::kConnected; }

  // Received bytes not yet read, and reading them.
  int64_t BytesAvailable() const { return static_cast<int64_t>(inbox_.Size()); }
  String Read(int64_t count);

  // Writes all of `data` before it returns, however slowly the peer reads;
  // the calling fiber keeps the baton meanwhile, so two writes never
  // interleave. A failure raises IOException, and the socket's Error event
  // follows from the next pass.
  void Write(const Bytes& data);
  void Write(const String& data) { Write(data.ToBytes()); }
  // Writes are not buffered; there is nothing to flush.
  void Flush() {}

  // Pollable
  int PollFd() const override;
  short PollEvents() const override;
  bool HasPendingEvent() const override { return pendingError_ != nullptr || pendingConnected_; }
  std::optional<Clock::time_point> Deadline() const override { return retryAt_; }
  void HandlePoll(short revents) override;

  // The first and the longest wait before the connect is tried again while
  // the listener's backlog is full.
  static constexpr std::chrono::milliseconds kFirstRetry{2};
  static constexpr std::chrono::milliseconds kLongestRetry{100};

 protected:
  virtual void Event_Connected() {}
  virtual void Event_DataAvailable() {}
  virtual void Event_Error(const RuntimeException& /*error*/) {}

  Inbox& ReceivedBytes() { return inbox_; }

 private:
  enum class State { kIdle, kConnecting, kConnected, kClosed };
  void Fail(std::unique_ptr<RuntimeException> error);
  // One connect call: connected, failed, or to be tried again at retryAt_.
  void AttemptConnect();
  void FinishConnect();
  void ReceiveAvailable(short revents);

  String path_;
  sockaddr_un address_{};
  Fd fd_;
  State state_ = State::kIdle;
  bool pendingConnected_ = false;
  std::optional<Clock::time_point> retryAt_;
  std::chrono::milliseconds retryDelay_ = kFirstRetry;
  std::unique_ptr<RuntimeException> pendingError_;
  Inbox inbox_;
};

}  // namespace rt

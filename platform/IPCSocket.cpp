#include "platform/IPCSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rt {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;
// At most this much is read in one pass, so that a fast sender cannot keep
// the pass from returning.
constexpr size_t kReadPerPass = size_t{16} << 20;

// The failure to report through the Error event.
std::unique_ptr<RuntimeException> Failure(std::string_view call, std::string_view context,
                                          int error) {
  return std::make_unique<IOException>(SystemError(call, context, error));
}

}  // namespace

ssize_t Inbox::ReadFrom(int fd, size_t limit) {
  MakeRoom(std::min(limit, kReadChunk));
  Storage& s = *storage_;
  const size_t room = std::min(limit, s.Capacity() - s.Back());
  for (;;) {
    const ssize_t n = read(fd, s.Data() + s.Back(), room);
    if (n > 0) {
      s.CommitBack(static_cast<size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    ThrowSystemError("read", "socket " + std::to_string(fd), errno);
  }
}

void Inbox::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  MakeRoom(bytes.size());
  Storage& s = *storage_;
  std::memcpy(s.Data() + s.Back(), bytes.data(), bytes.size());
  s.CommitBack(bytes.size());
}

void Inbox::MakeRoom(size_t want) {
  if (!storage_) {
    storage_ = Storage::Create(std::max(want, kReadChunk));
    read_ = 0;
    return;
  }
  Storage& s = *storage_;
  const bool shared = storage_.use_count() > 1;
  const size_t unread = Size();
  if (unread == 0) {
    // Everything was read: start over at the beginning, in a new buffer
    // if messages still refer to this one.
    if (shared) storage_ = Storage::Create(std::max(want, kReadChunk));
    storage_->Reset(0, 0);
    read_ = 0;
    storage_->EnsureRoom(want);
    return;
  }
  if (s.Capacity() - s.Back() >= want) return;
  if (shared) {
    // Views still hold this buffer: it is never moved under them, since a
    // fiber may hold a plain pointer into a view while it waits. The unread
    // rest goes into a new buffer, which doubles as the old one would.
    auto fresh = Storage::Create(std::max({unread + want, kReadChunk, 2 * unread}));
    std::memcpy(fresh->Data(), s.Data() + read_, unread);
    fresh->CommitBack(unread);
    storage_ = std::move(fresh);
    read_ = 0;
    return;
  }
  if (read_ >= s.Capacity() / 2) {
    // More than half the buffer has been read: move the rest to the front.
    std::memmove(s.Data(), s.Data() + read_, unread);
    s.Reset(0, unread);
    read_ = 0;
    if (storage_->Capacity() - storage_->Back() >= want) return;
  }
  storage_->EnsureRoom(want);
}

IPCSocket::~IPCSocket() {
  eventloop::Remove(this);
}

void IPCSocket::Connect() {
  eventloop::Add(this);
  const std::string path(path_.View());
  address_ = {};
  address_.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    Fail(Failure("connect", path, EINVAL));
    return;
  }
  if (path.size() >= sizeof address_.sun_path) {
    // Never cut short: a shorter path would name another socket.
    Fail(Failure("connect", path, ENAMETOOLONG));
    return;
  }
  std::memcpy(address_.sun_path, path.data(), path.size());
  fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.Valid()) {
    Fail(Failure("socket", path, errno));
    return;
  }
  state_ = State::kConnecting;
  AttemptConnect();
}

void IPCSocket::AttemptConnect() {
  retryAt_.reset();
  int rc = 0;
  do {
    rc = connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    pendingConnected_ = true;
    return;
  }
  if (errno == EAGAIN) {
    // A local connect completes or fails at once, but for a listener whose
    // backlog is full, and the kernel tells nobody when room appears: the
    // same attempt is made again later, soon at first and then at most
    // every kLongestRetry, while the passes go on serving signals.
    retryAt_ = Clock::now() + retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, kLongestRetry);
    return;
  }
  Fail(Failure("connect", std::string(path_.View()), errno));
}

String IPCSocket::Read(int64_t count) {
  const size_t n = std::min(inbox_.Size(), static_cast<size_t>(std::max<int64_t>(count, 0)));
  String taken(inbox_.Unread().Sub(0, n));
  inbox_.Consume(n);
  return taken;
}

void IPCSocket::Write(const Bytes& data) {
  if (state_ != State::kConnected) {
    throw IOException("write(" + std::string(path_.View()) + "): the socket is not connected",
                      ENOTCONN);
  }
  const char* p = data.Data();
  size_t left = data.Size();
  while (left > 0) {
    const ssize_t n = send(fd_.Get(), p, left, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      eventloop::BlockUntilWritable(fd_.Get());
      continue;
    }
    const int error = errno;
    IOException failure = SystemError("send", std::string(path_.View()), error);
    Fail(std::make_unique<IOException>(failure));
    throw failure;
  }
}

int IPCSocket::PollFd() const {
  // A socket whose connect is to be tried again is not watched: unconnected,
  // it would report a hang-up at once, every pass.
  if (retryAt_) return -1;
  return state_ == State::kConnected || state_ == State::kConnecting ? fd_.Get() : -1;
}

short IPCSocket::PollEvents() const {
  return POLLIN;
}

void IPCSocket::Fail(std::unique_ptr<RuntimeException> error) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  pendingConnected_ = false;
  retryAt_.reset();
  pendingError_ = std::move(error);
  fd_.Reset();
}

void IPCSocket::FinishConnect() {
  pendingConnected_ = false;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) {
    Fail(Failure("getsockopt(SO_PEERCRED)", std::string(path_.View()), errno));
    return;
  }
  // The peer sends commands that this process runs: only its own user or
  // root may.
  if (peer.uid != geteuid() && peer.uid != 0) {
    Fail(std::make_unique<IOException>("connect(" + std::string(path_.View()) +
                                           "): the peer belongs to user " +
                                           std::to_string(peer.uid) + ", refused",
                                       EACCES));
    return;
  }
  state_ = State::kConnected;
  Event_Connected();
}

void IPCSocket::ReceiveAvailable(short revents) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  size_t total = 0;
  bool ended = false;
  try {
    while (total < kReadPerPass) {
      const ssize_t n = inbox_.ReadFrom(fd_.Get(), kReadPerPass - total);
      if (n < 0) break;
      if (n == 0) {
        ended = true;
        break;
      }
      total += static_cast<size_t>(n);
    }
  } catch (const IOException& e) {
    Fail(std::make_unique<IOException>(e));
  }
  if (ended) {
    Fail(std::make_unique<IOException>("the peer closed the connection", kNormalDisconnection));
  }
  if (total > 0) Event_DataAvailable();
}

void IPCSocket::HandlePoll(short revents) {
  if (retryAt_ && *retryAt_ <= Clock::now()) AttemptConnect();
  if (pendingConnected_) {
    FinishConnect();
  } else if (state_ == State::kConnected) {
    ReceiveAvailable(revents);
  }
  if (pendingError_) {
    const std::unique_ptr<RuntimeException> error = std::move(pendingError_);
    eventloop::Remove(this);
    Event_Error(*error);
  }
}

}  // namespace rt

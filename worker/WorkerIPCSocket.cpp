/*
 * Turns job reports into framed messages and received bytes back into calls on the controller. On
 * data, ParseDataToMessages cuts complete messages into the Messages queue and HandleMessages then
 * dispatches them by type code. The same class serves both ends: the connecting end opens with a
 * job request, and the other end answers requests and verdicts with the next job. Incomplete input
 * waits in the receive buffer for more data, and a connection error ends the process.
 */
#include "worker/WorkerIPCSocket.h"

#include <array>

#include "platform/Runtime.h"
#include "worker/WireFormat.h"
#include "worker/WorkerAppController.h"

namespace rt {
namespace {
// Messages of this size and more are handed on as views of the receive
// buffer rather than copies.
constexpr size_t kShareFrom = size_t{64} * 1024;
constexpr MemberRecord kMethods[] = {
    {"Event_Connected", "()"},
    {"Event_DataAvailable", "()"},
    {"Event_Error", "(RuntimeException)"},
    {"Constructor", "(WorkerAppController, SocketTypes)"},
    {"RequestJob", "()"},
    {"SendError", "(String)"},
    {"SendJobCompleted", "(String)"},
    {"SendJobRequested", "()"},
    {"SendJobRun", "(String)"},
    {"SendProgress", "(String)"},
    {"CreateMessage", "(String, String) As MemoryBlock"},
    {"GetMessageData", "(String) As String"},
    {"GetMessageType", "(String) As String"},
    {"HandleMessages", "()"},
    {"ParseDataToMessages", "()"},
    {"ValidateHeader", "(MemoryBlock) As Boolean"},
};
constexpr MemberRecord kProperties[] = {
    {"Controller", "WorkerAppController"}, {"Messages", "String()"}, {"SocketType", "SocketTypes"}};
}  // namespace

const ClassRecord WorkerIPCSocket::kRecord = {"WorkerIPCSocket", nullptr, kMethods, {},
                                              kProperties,       {}};

// Builds the 16-byte header on the stack and joins the payload to it. A JRUN with the payload
// "abc" gives 19 bytes: PMWK, JRUN, the length bytes 03 00 00 00 00 00 00 00, then abc.
MemoryBlock WorkerIPCSocket::CreateMessage(std::string_view code, const String& payload) {
  std::array<char, wire::kHeaderSize> header{};
  wire::kMagic.copy(header.data(), wire::kMagicSize);
  code.copy(header.data() + wire::kMagicSize, wire::kCodeSize);
  wire::PutUint64LE(header.data() + wire::kMagicSize + wire::kCodeSize, payload.ByteLength());
  return MemoryBlock(
      Bytes::Join(std::string_view(header.data(), header.size()), payload.ToBytes()));
}

bool WorkerIPCSocket::ValidateHeader(const Bytes& block) {
  // A block shorter than four bytes is refused by the size test before any comparison.
  return block.Size() >= wire::kMagicSize &&
         block.View().substr(0, wire::kMagicSize) == wire::kMagic;
}

String WorkerIPCSocket::GetMessageType(const String& message) {
  // Eight bytes are enough here, as the length field is not needed for the type. The code is
  // returned as it stands, without a check that it is a known one.
  if (!ValidateHeader(message.ToBytes()) ||
      message.ByteLength() < wire::kMagicSize + wire::kCodeSize) {
    return String();
  }
  return String(message.ToBytes().Sub(wire::kMagicSize, wire::kCodeSize));
}

String WorkerIPCSocket::GetMessageData(const String& message) {
  if (!ValidateHeader(message.ToBytes())) return String();
  const std::string_view code = GetMessageType(message).View();
  if (code != wire::kJobCompleted && code != wire::kProgress && code != wire::kJobRun &&
      code != wire::kError) {
    return String();
  }
  // The type check has vouched for eight bytes only; all 16 must be present before the length
  // field is read.
  if (message.ByteLength() < wire::kHeaderSize) return String();
  const uint64_t length =
      wire::GetUint64LE(message.View().data() + wire::kMagicSize + wire::kCodeSize);
  // The header size is known to fit, so the subtraction cannot wrap. In a 20-byte message a length
  // of 4 is accepted and a length of 5 gives the empty string; bytes beyond the stated length are
  // ignored.
  if (length > message.ByteLength() - wire::kHeaderSize) return String();
  return String(message.ToBytes().Sub(wire::kHeaderSize, static_cast<size_t>(length)));
}

// Each pass drops four bytes, takes one whole message or returns. The size is read afresh every
// time, because bytes are consumed and the task yields between passes.
void WorkerIPCSocket::ParseMessages(Inbox& bytes, std::deque<String>& out) {
  for (;;) {
    const size_t available = bytes.Size();
    if (available < wire::kMagicSize) return;
    // A look, not a view: garbage is stepped through 4 bytes at a time, and
    // a view would take a reference to the buffer at every step.
    if (bytes.Peek(wire::kMagicSize) != wire::kMagic) {
      bytes.Consume(wire::kMagicSize);
      RuntimeBackgroundTask();
      continue;
    }
    // A partial header stays in the buffer, magic included, so that the next call starts again at
    // the same message.
    if (available < wire::kHeaderSize) return;
    const std::string_view header = bytes.Peek(wire::kHeaderSize);
    const uint64_t length = wire::GetUint64LE(header.data() + wire::kMagicSize + wire::kCodeSize);
    // Compared without forming 16 + L, which may overflow.
    if (length > available - wire::kHeaderSize) return;
    // The cast loses nothing, since the length is by now no larger than the bytes available. A
    // payload of 5 bytes makes a message of 21.
    const size_t size = wire::kHeaderSize + static_cast<size_t>(length);
    // A small message is copied out, so that the job text it carries does
    // not keep the whole receive buffer alive and the buffer is reused for
    // the next message; a large one is shared, not copied.
    if (size < kShareFrom) {
      out.emplace_back(Bytes::Copy(bytes.Peek(size)));
    } else {
      out.emplace_back(bytes.Unread().Sub(0, size));
    }
    // Done after the message has been copied or shared, because Peek gives a look into the very
    // bytes that are released here.
    bytes.Consume(size);
    RuntimeBackgroundTask();
  }
}

void WorkerIPCSocket::Send(std::string_view code, const String& payload) {
  const MemoryBlock message = CreateMessage(code, payload);
  Write(message.StringValue());
  Flush();
}

void WorkerIPCSocket::SendJobRequested() {
  Send(wire::kJobRequested, String());
}
void WorkerIPCSocket::SendJobRun(const String& jobText) {
  Send(wire::kJobRun, jobText);
}
void WorkerIPCSocket::SendJobCompleted(const String& verdict) {
  Send(wire::kJobCompleted, verdict);
}
void WorkerIPCSocket::SendProgress(const String& text) {
  Send(wire::kProgress, text);
}
void WorkerIPCSocket::SendError(const String& jobText) {
  Send(wire::kError, jobText);
}

void WorkerIPCSocket::HandleMessages() {
  while (!Messages.empty()) {
    const String message = std::move(Messages.front());
    // Removed from the queue before it is handled, so that a receiver that throws does not leave
    // the same message to be dispatched again.
    Messages.pop_front();
    const String code = GetMessageType(message);
    const String payload = GetMessageData(message);
    if (code == wire::kJobRequested) {
      RequestJob();
    } else if (code == wire::kJobCompleted) {
      Deref(Controller.lock()).JobCompleted(payload);
      // A verdict also means that the worker is free, so the next job is sent at once without a
      // separate request.
      RequestJob();
    } else if (code == wire::kJobRun) {
      Deref(Controller.lock()).JobRun(payload);
    } else if (code == wire::kProgress) {
      Deref(Controller.lock()).JobProgressed(payload);
    } else if (code == wire::kError) {
      Deref(Controller.lock()).Error(payload);
    }
    // Messages may be added while the task yields; the loop tests the queue again after each one
    // and picks them up. A message with an unknown code has been dropped by now without any
    // action.
    RuntimeBackgroundTask();
  }
}

// Asks the owner's JobRequested event for a text and sends it as a JRUN. An empty text counts as
// no job, so nothing is sent.
void WorkerIPCSocket::RequestJob() {
  const String job = Deref(Controller.lock()).JobRequested();
  // The parent side ends the connection when it has no job; that belongs to
  // the parent application, not to a worker.
  if (!job.Empty()) SendJobRun(job);
}

void WorkerIPCSocket::Event_Connected() {
  // The connecting end speaks first; the listening end stays silent until the request arrives.
  if (SocketType == SocketTypes::kConnecting) SendJobRequested();
}

void WorkerIPCSocket::Event_DataAvailable() {
  ParseDataToMessages();
  HandleMessages();
}

// Every error, a normal disconnection included, takes this path to the end of the process. Logging
// and the Quitting flag come before Quit, so that both are done by the time the process is told to
// end.
void WorkerIPCSocket::Event_Error(const RuntimeException& error) {
  WorkerAppController& controller = Deref(Controller.lock());
  const std::string_view name = error.ClassName();
  // A normal disconnection gets a fixed text in the log in place of the error's own message.
  const std::string message = error.ErrorNumber() == kNormalDisconnection
                                  ? std::string("Normal disconnection.")
                                  : error.Message();
  controller.Log([&] {
    return String("Error (Console) ") + String(name) + String(" ") +
           String(std::to_string(error.ErrorNumber())) + String(" ") + String(message);
  });
  controller.Log([] { return String("Console Helper App quitting."); });
  controller.SetQuitting();
  Quit(-1);
}

}  // namespace rt

// The socket of a worker connection: the message writer, the reader that
// cuts whole messages out of the received bytes, and the dispatcher that
// hands each one to its receiver. The codec functions are static, so the
// parent's end uses the very same code.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "platform/IPCSocket.h"
#include "platform/MemoryBlock.h"
#include "platform/String.h"

namespace rt {

class WorkerAppController;

class WorkerIPCSocket : public IPCSocket {
 public:
  enum class SocketTypes : int64_t { kListening = 0, kConnecting = 1 };

  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  WorkerIPCSocket(const std::shared_ptr<WorkerAppController>& controller, SocketTypes type)
      : Controller(controller), SocketType(type) {}

  // The whole message: header, then the payload's bytes unchanged. When the
  // payload's buffer has room in front of it, the header is written there and
  // the payload is not copied.
  static MemoryBlock CreateMessage(std::string_view code, const String& payload);
  // True when the block's first four bytes are the magic.
  static bool ValidateHeader(const Bytes& block);
  // The type code, or "" when the magic is wrong.
  static String GetMessageType(const String& message);
  // The payload of a CPLT, PRGS, JRUN or ERRR; "" for other codes, a wrong
  // magic or a message too short for its length.
  static String GetMessageData(const String& message);
  // Cuts every whole message at the front of `bytes` into `out`, in order,
  // dropping 4 bytes at a time that are not the magic; what is incomplete
  // stays. Yields after each step that dropped or queued bytes. A length
  // that 16 + L cannot hold never completes.
  static void ParseMessages(Inbox& bytes, std::deque<String>& out);

  // Senders: one message each, written whole.
  void SendJobRequested();
  void SendJobRun(const String& jobText);
  void SendJobCompleted(const String& verdict);
  void SendProgress(const String& text);
  void SendError(const String& jobText);

  void ParseDataToMessages() { ParseMessages(ReceivedBytes(), Messages); }
  // Empties Messages from the front, yielding after each message. An
  // exception from a receiver leaves the messages behind it queued.
  void HandleMessages();
  // The parent side's answer to a request for a job.
  void RequestJob();

  std::weak_ptr<WorkerAppController> Controller;
  std::deque<String> Messages;
  SocketTypes SocketType;

 protected:
  void Event_Connected() override;
  void Event_DataAvailable() override;
  void Event_Error(const RuntimeException& error) override;

 private:
  void Send(std::string_view code, const String& payload);
};

}  // namespace rt

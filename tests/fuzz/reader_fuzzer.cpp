// libFuzzer target for the message reader and the dispatcher.
//
// The input is a small control prefix, then the byte stream:
//
//   offset 0       1 byte   bits 0-3: n, the number of chunk sizes of the
//                           first chunking; bit 4: the filler's length
//                           is doubled; bit 7: the filler is on
//   offset 1       2n bytes the first chunking's sizes, 16-bit little-endian,
//                           used in turn (0 appends nothing); with none, the
//                           stream goes in one piece
//   then           2 bytes  the second chunking's seed; its bits 12-15, k,
//                           make the largest chunk 2^k bytes
//   then           5 bytes  the filler: a 16-bit length, a 16-bit position in
//                           the stream and the byte it repeats
//   then                    the stream
//
// The filler lets a short input stand for a stream with a large message in
// it, which the reader shares instead of copying (up to 128 KiB: more would
// only slow the runs down). Control bytes past the end of the input read
// as 0.
//
// The stream is read three ways: chunked as the prefix says, keeping every
// message queued to the end; chunked by a generator seeded from the prefix,
// releasing each message as soon as it is queued so that the receive buffer
// is reused; and in one piece. After every chunk the queued messages must be
// exactly those that a plain reference scanner finds complete by then, byte
// for byte, and the bytes left in the inbox exactly those from the scanner's
// position on. The messages read in one piece then go through the
// dispatcher, whose receivers must see each one in order with its payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ClassRecord.h"
#include "platform/IPCSocket.h"
#include "platform/String.h"
#include "worker/WireFormat.h"
#include "worker/Worker.h"
#include "worker/WorkerAppController.h"
#include "worker/WorkerIPCSocket.h"
#include "worker/WorkerThread.h"

namespace {

using rt::String;

// More chunks than this and the rest of the stream is fed in one piece, so
// that a large stream in small chunks stays quick.
constexpr size_t kMaxChunks = 4096;

// A property does not hold: says which, and ends the run.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

std::string After(size_t fed) {
  return " after " + std::to_string(fed) + " bytes";
}

std::string GotExpected(size_t got, size_t expected) {
  return ": " + std::to_string(got) + ", expected " + std::to_string(expected);
}

// ---------------------------------------------------------------------------
// The control prefix.

class Prefix {
 public:
  Prefix(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Uint16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  std::string_view Rest() const {
    if (at_ >= size_) return {};
    return {reinterpret_cast<const char*>(data_ + at_), size_ - at_};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Input {
  std::vector<size_t> chunks;  // the first chunking
  uint16_t seed = 0;           // the second chunking
  std::string stream;
};

Input Decode(const uint8_t* data, size_t size) {
  Prefix prefix(data, size);
  Input in;
  const uint8_t flags = prefix.Byte();
  const size_t count = flags & 0x0FU;
  for (size_t i = 0; i < count; ++i) in.chunks.push_back(prefix.Uint16());
  in.seed = prefix.Uint16();
  const size_t fillLength = size_t{prefix.Uint16()} << ((flags >> 4U) & 1U);
  const size_t fillAt = prefix.Uint16();
  const char fillByte = static_cast<char>(prefix.Byte());
  in.stream = std::string(prefix.Rest());
  if ((flags & 0x80U) != 0) {
    in.stream.insert(std::min(fillAt, in.stream.size()), fillLength, fillByte);
  }
  return in;
}

// The second chunking: sizes from 1 to 2^k, from a xorshift generator.
class SeededChunks {
 public:
  explicit SeededChunks(uint16_t seed) : state_(seed | 1U), largest_(size_t{1} << (seed >> 12U)) {}
  size_t Next() {
    state_ ^= state_ << 13U;
    state_ ^= state_ >> 17U;
    state_ ^= state_ << 5U;
    return 1 + state_ % largest_;
  }

 private:
  uint32_t state_;
  size_t largest_;
};

// ---------------------------------------------------------------------------
// The reference scanner: from the stream's start, 4 bytes are stepped over
// where they are not the magic, and a magic begins a message of 16 + L bytes
// once they are all there. The scan stops where that cannot go on. What lies
// between the messages, and between the last one and the stop, was stepped
// over.

struct Scan {
  std::vector<size_t> begins;              // where each message begins
  std::vector<std::string_view> messages;  // and its bytes
  size_t stop = 0;                         // where the scan stopped
};

uint64_t LengthField(const char* header) {
  uint64_t length = 0;
  for (size_t i = 0; i < 8; ++i) {
    length |= uint64_t{static_cast<unsigned char>(header[8 + i])} << (8 * i);
  }
  return length;
}

bool IsMagic(const char* p) {
  return p[0] == 'P' && p[1] == 'M' && p[2] == 'W' && p[3] == 'K';
}

Scan Reference(std::string_view s) {
  Scan scan;
  size_t at = 0;
  while (s.size() - at >= 4) {
    if (!IsMagic(s.data() + at)) {
      at += 4;
      continue;
    }
    if (s.size() - at < 16) break;
    const uint64_t length = LengthField(s.data() + at);
    if (length > s.size() - at - 16) break;
    scan.begins.push_back(at);
    scan.messages.push_back(s.substr(at, 16 + static_cast<size_t>(length)));
    at += scan.messages.back().size();
  }
  scan.stop = at;
  return scan;
}

// ---------------------------------------------------------------------------
// Reading in chunks.

// What the reader must have done once `fed` bytes have arrived: queued the
// scan's messages that end by then, and stepped over what lies after the
// last of them, 4 bytes at a time, as far as the next message or the stop.
class Expectation {
 public:
  explicit Expectation(const Scan& scan) : scan_(scan) {}
  void Advance(size_t fed) {
    const size_t count = scan_.messages.size();
    while (messages_ < count && scan_.begins[messages_] + scan_.messages[messages_].size() <= fed) {
      ++messages_;
    }
    const size_t from =
        messages_ == 0 ? 0 : scan_.begins[messages_ - 1] + scan_.messages[messages_ - 1].size();
    const size_t to = messages_ < count ? scan_.begins[messages_] : scan_.stop;
    position_ = fed >= to ? to : from + (fed - from) / 4 * 4;
  }
  size_t Messages() const { return messages_; }
  size_t Position() const { return position_; }

 private:
  const Scan& scan_;
  size_t messages_ = 0;
  size_t position_ = 0;
};

// Feeds `stream` to a fresh inbox in the chunks `nextChunk` gives (at most
// kMaxChunks of them, then the rest), parsing after each, and checks the
// reader against the scan after each. With `keep`, every message stays
// queued and all are checked again at the end, so a view that a later
// chunk overwrote is found; otherwise each is released once checked.
template <class NextChunk>
std::deque<String> Read(std::string_view stream, const Scan& scan, NextChunk nextChunk, bool keep) {
  const std::vector<std::string_view>& expected = scan.messages;
  Expectation expectation(scan);
  rt::Inbox inbox;
  std::deque<String> queue;
  size_t released = 0;  // messages checked and taken off the queue
  size_t checked = 0;   // messages checked, released ones included
  size_t fed = 0;
  for (size_t chunk = 0; fed < stream.size(); ++chunk) {
    const size_t n =
        chunk < kMaxChunks ? std::min(nextChunk(), stream.size() - fed) : stream.size() - fed;
    inbox.Append(stream.substr(fed, n));
    fed += n;
    rt::WorkerIPCSocket::ParseMessages(inbox, queue);
    expectation.Advance(fed);
    const size_t queued = released + queue.size();
    if (queued != expectation.Messages()) {
      Fail("messages queued" + After(fed) + GotExpected(queued, expectation.Messages()));
    }
    if (inbox.Size() != fed - expectation.Position()) {
      Fail("bytes left in the inbox" + After(fed) +
           GotExpected(inbox.Size(), fed - expectation.Position()));
    }
    for (; checked < queued; ++checked) {
      if (queue[checked - released].View() != expected[checked]) {
        Fail("message " + std::to_string(checked) + " differs" + After(fed));
      }
    }
    if (!keep) {
      released += queue.size();
      queue.clear();
    }
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].View() != expected[released + i]) {
      Fail("message " + std::to_string(released + i) + " differs at the end");
    }
  }
  return queue;
}

// ---------------------------------------------------------------------------
// The dispatcher, with a worker whose receivers record what they get.

struct Call {
  std::string_view event;
  std::string argument;
  bool operator==(const Call&) const = default;
};

class RecordingWorker : public rt::Worker {
 public:
  static const rt::ClassRecord kRecord;
  const rt::ClassRecord& Record() const override { return kRecord; }
  std::vector<Call> calls;
};

template <const std::string_view& kEvent>
String Record(rt::Object& self, const String& argument) {
  static_cast<RecordingWorker&>(self).calls.push_back({kEvent, argument.ToStdString()});
  // JobRequested: no job to give, so nothing is written to the socket.
  return String();
}

constexpr std::string_view kErrorEvent = "Error";
constexpr std::string_view kCompletedEvent = "JobCompleted";
constexpr std::string_view kProgressedEvent = "JobProgressed";
constexpr std::string_view kRequestedEvent = "JobRequested";
constexpr std::string_view kRunEvent = "JobRun";

constexpr rt::EventRecord kRecordingEvents[] = {
    {kErrorEvent, rt::TextEventHandler{&Record<kErrorEvent>}},
    {kCompletedEvent, rt::TextEventHandler{&Record<kCompletedEvent>}},
    {kProgressedEvent, rt::TextEventHandler{&Record<kProgressedEvent>}},
    {kRequestedEvent, rt::TextEventHandler{&Record<kRequestedEvent>}},
    {kRunEvent, rt::TextEventHandler{&Record<kRunEvent>}},
};

const rt::ClassRecord RecordingWorker::kRecord = {
    "RecordingWorker", &rt::Worker::kRecord, {}, kRecordingEvents, {}, {}};

// The receivers' calls for `messages`, by their type codes: a verdict is
// followed by the request for the next job, an empty job text runs nothing
// and an unknown code is ignored.
std::vector<Call> ExpectedCalls(const std::vector<std::string_view>& messages) {
  std::vector<Call> calls;
  for (const std::string_view m : messages) {
    const std::string_view code = m.substr(4, 4);
    const std::string payload(m.substr(16));
    if (code == rt::wire::kJobRequested) {
      calls.push_back({kRequestedEvent, ""});
    } else if (code == rt::wire::kJobCompleted) {
      calls.push_back({kCompletedEvent, payload});
      calls.push_back({kRequestedEvent, ""});
    } else if (code == rt::wire::kJobRun) {
      if (!payload.empty()) calls.push_back({kRunEvent, payload});
    } else if (code == rt::wire::kProgress) {
      calls.push_back({kProgressedEvent, payload});
    } else if (code == rt::wire::kError) {
      calls.push_back({kErrorEvent, payload});
    }
  }
  return calls;
}

// A worker, its controller with a job thread, and a socket that is never
// connected: the receivers ask for nothing to be sent. A job runs on the job
// thread at the dispatcher's next yield, before the next message.
void Dispatch(std::deque<String> queue, const std::vector<std::string_view>& messages) {
  auto worker = std::make_shared<RecordingWorker>();
  auto controller = std::make_shared<rt::WorkerAppController>();
  controller->Owner = worker;
  controller->WorkerThread = std::make_shared<rt::WorkerThread>();
  controller->WorkerThread->SetWorker(worker);
  auto socket = std::make_shared<rt::WorkerIPCSocket>(controller,
                                                      rt::WorkerIPCSocket::SocketTypes::kListening);
  socket->Messages = std::move(queue);
  socket->HandleMessages();
  if (!socket->Messages.empty()) {
    Fail("messages left undispatched: " + std::to_string(socket->Messages.size()));
  }
  if (controller->WorkerThread->IsRunning()) Fail("the job thread still runs");
  const std::vector<Call> expected = ExpectedCalls(messages);
  const std::vector<Call>& calls = worker->calls;
  if (calls.size() != expected.size()) {
    Fail("receiver calls" + GotExpected(calls.size(), expected.size()));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!(calls[i] == expected[i])) Fail("receiver call " + std::to_string(i) + " differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Decode(data, size);
  const std::string_view stream = in.stream;
  const Scan scan = Reference(stream);

  size_t turn = 0;
  auto given = [&] {
    return in.chunks.empty() ? stream.size() : in.chunks[turn++ % in.chunks.size()];
  };
  SeededChunks seeded(in.seed);
  auto generated = [&] { return seeded.Next(); };
  auto inOnePiece = [&] { return stream.size(); };
  const std::deque<String> first = Read(stream, scan, given, /*keep=*/true);
  Read(stream, scan, generated, /*keep=*/false);
  std::deque<String> whole = Read(stream, scan, inOnePiece, /*keep=*/true);

  // The same messages, however the stream was cut.
  if (first.size() != whole.size()) {
    Fail("messages read in chunks and whole" + GotExpected(first.size(), whole.size()));
  }
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].View() != whole[i].View()) {
      Fail("message " + std::to_string(i) + " read in chunks differs from whole");
    }
  }
  Dispatch(std::move(whole), scan.messages);
  return 0;
}

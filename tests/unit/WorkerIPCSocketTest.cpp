#include "worker/WorkerIPCSocket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Fd.h"
#include "platform/Runtime.h"
#include "worker/WorkerAppController.h"
#include "worker/WorkerThread.h"

namespace rt {
namespace {

using namespace std::string_literals;

// The largest value the length field can hold. Adding the 16 header bytes wraps from kMax - 15
// upwards: kMax - 15 is 2^64-16, so the sum is 0.
constexpr uint64_t kMax = UINT64_MAX;

// ---------------------------------------------------------------------------
// Messages made by the real writer, and small ways to damage them.

std::string Message(std::string_view code, std::string_view payload) {
  return WorkerIPCSocket::CreateMessage(code, String(payload)).ToBytes().ToStdString();
}

// Puts the lowest byte first by shifting, whatever the byte order of the machine: 300 is 0x012C
// and gives 2C 01 followed by six zero bytes.
std::string LittleEndian(uint64_t value) {
  std::string out(8, '\0');
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string WithLength(std::string message, uint64_t length) {
  // The length field sits at offsets 8 to 15. The payload is left alone, so the field can announce
  // more or fewer bytes than there are.
  return message.replace(8, 8, LittleEndian(length));
}

std::string WithMagic(std::string message, std::string_view magic) {
  // The replacement must be four bytes long too, or the code and the length behind it would shift.
  return message.replace(0, 4, magic);
}

std::string Truncated(const std::string& message, size_t size) {
  return message.substr(0, size);
}

// Bytes that hold the magic nowhere.
std::string Garbage(size_t size) {
  return std::string(size, 'g');
}

std::vector<std::string> Texts(const std::deque<String>& queue) {
  std::vector<std::string> out;
  out.reserve(queue.size());
  for (const String& s : queue) out.push_back(s.ToStdString());
  return out;
}

// ---------------------------------------------------------------------------
// The writer.

TEST(MessageWriterTest, WritesHeaderThenPayloadByteForByte) {
  // The expected bytes are spelled out because later tests build their input with this same
  // writer. The s suffix keeps the zero bytes, which would otherwise end the literal early.
  const struct {
    const char* name;
    std::string_view code;
    std::string payload;
    std::string expected;
  } cases[] = {
      {"request, no payload", "RQST", "", "PMWKRQST\0\0\0\0\0\0\0\0"s},
      {"verdict", "CPLT", "SUCCESS", "PMWKCPLT\x07\0\0\0\0\0\0\0SUCCESS"s},
      // "héllo €": 7 characters, 10 bytes; the length counts bytes.
      {"non-ASCII text", "PRGS", "h\xC3\xA9llo \xE2\x82\xAC",
       "PMWKPRGS\x0A\0\0\0\0\0\0\0h\xC3\xA9llo \xE2\x82\xAC"s},
      {"binary bytes unchanged", "ERRR", "\0\xFF\r\n"s, "PMWKERRR\x04\0\0\0\0\0\0\0\0\xFF\r\n"s},
      {"length above one byte", "JRUN", std::string(300, 'j'),
       "PMWKJRUN\x2C\x01\0\0\0\0\0\0"s + std::string(300, 'j')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryBlock block = WorkerIPCSocket::CreateMessage(c.code, String(c.payload));
    EXPECT_EQ(block.Size(), 16 + c.payload.size());
    EXPECT_EQ(block.ToBytes().View(), c.expected);
  }
}

// The header goes into the room in front of the payload when there are 16
// bytes of it; otherwise the message is a copy, byte-exact all the same.
TEST(MessageWriterTest, UsesThePayloadsHeadroomInsteadOfCopying) {
  const std::string text = "FAILED\noutput of the job";
  // The length 0x18 is 24: seven bytes for the first line with its line feed and 17 for the rest.
  const std::string expected = "PMWKERRR\x18\0\0\0\0\0\0\0"s + text;
  // 15 and 16 stand on either side of the limit: one byte short forces a copy, and an exact fit is
  // used in place.
  for (const size_t headroom : {size_t{0}, size_t{8}, size_t{15}, size_t{16}, size_t{64}}) {
    SCOPED_TRACE(headroom);
    const auto storage = Storage::CopyOf(text, headroom);
    const String payload(Bytes(storage, headroom, text.size()));
    const MemoryBlock block = WorkerIPCSocket::CreateMessage("ERRR", payload);
    EXPECT_EQ(block.ToBytes().View(), expected);
    // The same storage object means that the header was written in front of the text; a different
    // one means a copy.
    EXPECT_EQ(block.ToBytes().StorageRef() == storage, headroom >= 16);
  }
}

TEST(MessageWriterTest, PayloadWhoseHeadroomIsTakenIsCopiedAndNothingIsOverwritten) {
  const std::string text = "verdict";
  const auto storage = Storage::CopyOf(text, 64);
  const String payload(Bytes(storage, 64, text.size()));

  // Claims offsets 48 to 63, right in front of the text at 64. The second message finds that room
  // taken and has to get its own storage, or it would turn the first one's CPLT into ERRR.
  const MemoryBlock first = WorkerIPCSocket::CreateMessage("CPLT", payload);
  const MemoryBlock second = WorkerIPCSocket::CreateMessage("ERRR", payload);
  // A view that starts inside the claimed bytes has no headroom of its own.
  const MemoryBlock tail =
      WorkerIPCSocket::CreateMessage("PRGS", String(payload.ToBytes().Sub(3, 4)));

  EXPECT_EQ(first.ToBytes().StorageRef(), storage);
  EXPECT_EQ(first.ToBytes().View(), Message("CPLT", text));
  EXPECT_NE(second.ToBytes().StorageRef(), storage);
  EXPECT_EQ(second.ToBytes().View(), Message("ERRR", text));
  // Sub(3, 4) of "verdict" is "dict". What stands in front of it is payload, not free room, so a
  // header written there would destroy the text.
  EXPECT_EQ(tail.ToBytes().View(), Message("PRGS", "dict"));
  EXPECT_EQ(payload.View(), text);
}

// ---------------------------------------------------------------------------
// The accessors.

TEST(MessageAccessorTest, ReadMagicTypeAndPayload) {
  const std::string verdict = Message("CPLT", "SUCCESS");
  // The damaged rows fix what a short or false message gives. The magic alone decides validity, so
  // the four bare magic bytes pass with an empty type. A payload comes whole or not at all: length
  // 3 gives SUC, but length 8 over seven bytes gives nothing. RQST and unknown codes give no
  // payload even when bytes follow the header.
  const struct {
    const char* name;
    std::string message;
    bool valid;
    std::string type;
    std::string data;
  } cases[] = {
      {"request", Message("RQST", ""), true, "RQST", ""},
      {"verdict", verdict, true, "CPLT", "SUCCESS"},
      {"job", Message("JRUN", "echo hi"), true, "JRUN", "echo hi"},
      {"progress", Message("PRGS", "half"), true, "PRGS", "half"},
      {"error", Message("ERRR", "\0job\xFF"s), true, "ERRR", "\0job\xFF"s},
      {"empty payload", Message("PRGS", ""), true, "PRGS", ""},
      {"request carrying bytes", Message("RQST", "extra"), true, "RQST", ""},
      {"unknown code", Message("ZZZZ", "payload"), true, "ZZZZ", ""},
      {"code in lower case", Message("cplt", "SUCCESS"), true, "cplt", ""},
      {"wrong magic", WithMagic(verdict, "PMWX"), false, "", ""},
      {"magic in lower case", WithMagic(verdict, "pmwk"), false, "", ""},
      {"length smaller than the bytes", WithLength(verdict, 3), true, "CPLT", "SUC"},
      {"length larger than the bytes", WithLength(verdict, 8), true, "CPLT", ""},
      {"length 2^64-1", WithLength(verdict, kMax), true, "CPLT", ""},
      {"length 2^64-16", WithLength(verdict, kMax - 15), true, "CPLT", ""},
      {"payload cut short", Truncated(verdict, 22), true, "CPLT", ""},
      {"length field cut short", Truncated(verdict, 12), true, "CPLT", ""},
      {"only the magic", Truncated(verdict, 4), true, "", ""},
      {"shorter than the magic", Truncated(verdict, 3), false, "", ""},
      {"nothing", "", false, "", ""},
  };
  // Length 2^64-16 is the row that catches a bounds check made on 16 + L: the sum wraps to 0 and
  // would seem to fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const String message(Bytes::Copy(c.message));
    // The accessors are also called on rows that fail validation, so each must cope with bad input
    // without relying on ValidateHeader.
    EXPECT_EQ(WorkerIPCSocket::ValidateHeader(message.ToBytes()), c.valid);
    EXPECT_EQ(WorkerIPCSocket::GetMessageType(message).ToStdString(), c.type);
    EXPECT_EQ(WorkerIPCSocket::GetMessageData(message).ToStdString(), c.data);
  }
}

// ---------------------------------------------------------------------------
// The reader.

// A byte stream and the messages the reader must queue from it, each with
// the offset just past its last byte.
class Stream {
 public:
  Stream& Queued(const std::string& message) {
    bytes_ += message;
    // The size is taken after the append, so it is the offset just past this message. An empty
    // RQST followed by the SUCCESS verdict gives 16 and 39.
    expected_.push_back({message, bytes_.size()});
    return *this;
  }
  // Bytes the reader drops or never completes.
  Stream& Skipped(const std::string& bytes) {
    // Nothing is added to expected_, yet these bytes still move the end offsets of the messages
    // behind them.
    bytes_ += bytes;
    return *this;
  }
  const std::string& Data() const { return bytes_; }

  // The messages that are complete once `fed` bytes have arrived.
  std::vector<std::string> QueuedAfter(size_t fed) const {
    std::vector<std::string> out;
    for (const auto& e : expected_) {
      // Equality counts: a message is due with its last byte, not with the byte after it.
      if (e.end <= fed) out.push_back(e.message);
    }
    return out;
  }

 private:
  struct Expected {
    std::string message;
    size_t end;
  };
  std::string bytes_;
  std::vector<Expected> expected_;
};

// Feeds the stream in chunks of the given sizes, the rest in one more, and
// checks after each chunk that exactly the messages whose last byte has
// arrived are queued, in order, once each. Gives the bytes left buffered.
size_t ExpectQueuedAsTheyComplete(const Stream& stream, const std::vector<size_t>& chunks) {
  const std::string_view bytes = stream.Data();
  Inbox inbox;
  std::deque<String> queue;
  size_t fed = 0;
  // The queue is never emptied between chunks, so each comparison covers everything since the
  // start. A message queued twice, late or out of order shows up at the chunk that caused it.
  auto feed = [&](size_t n) {
    inbox.Append(bytes.substr(fed, n));
    fed += n;
    WorkerIPCSocket::ParseMessages(inbox, queue);
    EXPECT_EQ(Texts(queue), stream.QueuedAfter(fed)) << "after " << fed << " bytes";
  };
  for (const size_t n : chunks) {
    // A chunk that would run past the end is left to the final feed. Stopping at the first failure
    // keeps one mistake from being reported again for every later chunk.
    if (fed + n > bytes.size() || ::testing::Test::HasFailure()) break;
    feed(n);
  }
  // May feed zero bytes when the chunks covered the whole stream; parsing again must then queue
  // nothing new.
  if (!::testing::Test::HasFailure()) feed(bytes.size() - fed);
  return inbox.Size();
}

// Mixes empty, binary, long and nested payloads. The unknown code and the RQST with bytes are
// expected in the queue as well: the reader goes by the length and leaves judging the code to the
// dispatcher.
Stream SeveralMessages() {
  Stream s;
  s.Queued(Message("RQST", ""))
      .Queued(Message("CPLT", "SUCCESS"))
      // Payloads that hold a magic and whole headers are carried, not read.
      .Queued(Message("JRUN", "echo PMWK" + Message("CPLT", "x")))
      .Queued(Message("PRGS", ""))
      .Queued(Message("ERRR", "\0\xFF\x01"s))
      .Queued(Message("ZZZZ", Message("RQST", "")))
      .Queued(Message("RQST", "extra"))
      .Queued(Message("JRUN", std::string(300, 'j')))
      .Queued(Message("PRGS", "h\xC3\xA9llo"));
  return s;
}

TEST(MessageReaderTest, QueuesEachMessageOnceWhenItsLastByteArrivesWhateverTheSplit) {
  const Stream stream = SeveralMessages();
  const size_t size = stream.Data().size();

  // With no chunk sizes given, the whole stream arrives in one piece.
  EXPECT_EQ(ExpectQueuedAsTheyComplete(stream, {}), 0U);
  EXPECT_EQ(ExpectQueuedAsTheyComplete(stream, std::vector<size_t>(size, 1)), 0U);
  // Runs from 0 to size inclusive, so the first or the last feed is empty at the two ends, and
  // every header field gets cut at each of its bytes.
  for (size_t first = 0; first <= size && !HasFailure(); ++first) {
    SCOPED_TRACE("split after byte " + std::to_string(first));
    EXPECT_EQ(ExpectQueuedAsTheyComplete(stream, {first}), 0U);
  }
  // The fixed seed gives the same chunks on every run with the same standard library, so a failing
  // run number can be repeated.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> chunkSize(1, 64);
  for (int run = 0; run < 200 && !HasFailure(); ++run) {
    std::vector<size_t> chunks;
    // emplace_back returns the new element, which is added to the total at once. The last chunk
    // may reach past the end; the helper then feeds just the rest.
    for (size_t total = 0; total < size;) total += chunks.emplace_back(chunkSize(random));
    SCOPED_TRACE("random chunking " + std::to_string(run));
    EXPECT_EQ(ExpectQueuedAsTheyComplete(stream, chunks), 0U);
  }
}

// Garbage is dropped four bytes at a time from where the last message ended.
// Garbage whose length is no multiple of four puts the magic of the message
// behind it off that step: the message is dropped as garbage too, and the
// reader finds its way back only at a magic that falls on the step again.
TEST(MessageReaderTest, DropsGarbageInFourByteSteps) {
  const std::string verdict = Message("CPLT", "SUCCESS");
  const std::string progress = Message("PRGS", "half");
  // leftOver counts the bytes too few for another step. Seven bytes at the end lose one step and
  // leave 3. Three bytes before messages of 23 and 20 make 46, so eleven steps go and 2 stay. The
  // rows that get back in step all put the next magic at offset 20: 1 + 19, 2 + 18 and 3 + 17.
  const struct {
    const char* name;
    Stream stream;
    size_t leftOver;
  } cases[] = {
      {"garbage in front", Stream().Skipped(Garbage(400)).Queued(verdict).Queued(progress), 0},
      {"garbage between messages", Stream().Queued(verdict).Skipped(Garbage(12)).Queued(progress),
       0},
      // "PMWK" at offset 9 is off the step.
      {"steps holding parts of the magic", Stream().Skipped("PMWggMWKgPMWKPMW").Queued(verdict), 0},
      {"3 bytes hide the message behind",
       Stream().Skipped(Garbage(3)).Skipped(verdict).Skipped(progress), (3 + 23 + 20) % 4},
      {"1 byte: back in step after a 19-byte message",
       Stream().Skipped(Garbage(1)).Skipped(Message("CPLT", "abc")).Queued(progress), 0},
      {"2 bytes: back in step after an 18-byte message",
       Stream().Skipped(Garbage(2)).Skipped(Message("CPLT", "ab")).Queued(progress), 0},
      {"3 bytes: back in step after a 17-byte message",
       Stream().Skipped(Garbage(3)).Skipped(Message("CPLT", "a")).Queued(progress), 0},
      {"garbage at the end", Stream().Queued(verdict).Skipped(Garbage(7)), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both feeds must leave the same count, since the steps depend on offsets in the stream and
    // not on how the bytes arrived.
    EXPECT_EQ(ExpectQueuedAsTheyComplete(c.stream, {}), c.leftOver);
    EXPECT_EQ(ExpectQueuedAsTheyComplete(c.stream, std::vector<size_t>(c.stream.Data().size(), 1)),
              c.leftOver);
  }
}

// A length that no buffer could hold, or whose 16 + L overflows, never
// completes: the reader keeps exactly the bytes that arrived, allocates no
// more than they need, and whatever follows does not change that.
TEST(MessageReaderTest, LengthThatCannotCompleteKeepsTheReaderWaiting) {
  // Holds two whole messages, which must not be queued: behind an unfinished message they count as
  // its payload.
  const std::string after = Message("CPLT", "SUCCESS") + Message("RQST", "") + Garbage(5);
  // For the first three lengths 16 + L wraps to 15, 8 and 0, which a careless check would take for
  // a complete message. kMax - 16 is the largest length that does not wrap. 2^63 and 2^40 add up
  // correctly but are far more than will arrive.
  const struct {
    std::string_view code;
    uint64_t length;
  } cases[] = {
      {"JRUN", kMax},
      {"JRUN", kMax - 7},
      {"JRUN", kMax - 15},
      {"JRUN", kMax - 16},
      {"JRUN", uint64_t{1} << 63},
      {"JRUN", uint64_t{1} << 40},
      {"ZZZZ", kMax - 15},
      {"RQST", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " of length " + std::to_string(c.length));
    Inbox inbox;
    std::deque<String> queue;
    size_t fed = 0;
    auto feed = [&](std::string_view bytes) {
      inbox.Append(bytes);
      fed += bytes.size();
      WorkerIPCSocket::ParseMessages(inbox, queue);
      EXPECT_TRUE(queue.empty());
      EXPECT_EQ(inbox.Size(), fed);
      // Allows for doubling growth plus 128 KiB. A reader that reserved room for the announced
      // length, say 2^40 bytes, would go far beyond this.
      EXPECT_LE(inbox.Unread().StorageRef()->Capacity(), 2 * fed + (size_t{128} << 10));
    };
    const std::string header = WithLength(Message(c.code, "job"), c.length);
    // One byte at a time, so the reader also meets the header with only part of its length there.
    // The string includes the three bytes of "job", 19 bytes in all.
    for (const char byte : header) feed(std::string_view(&byte, 1));
    feed(after);
    const std::string more(size_t{64} << 10, 'm');
    // Adds 1 MiB in all, so the bound on the capacity is tested while the buffer really has to
    // grow.
    for (int i = 0; i < 16; ++i) feed(more);
  }
}

TEST(MessageReaderTest, LargeMessageArrivingWholeOrInChunksIsQueuedOnce) {
  const std::string large = Message("JRUN", std::string(size_t{3} << 20, 'L'));
  const std::string small = Message("CPLT", "SUCCESS");
  const size_t chunk = size_t{64} << 10;
  // The first row appends the large message in one piece while the small one is still in the
  // queue. The last row makes 48 chunks of 64 KiB, which leaves 62 bytes for the final feed: the
  // end of the first two messages, 39 bytes, and the 23 of the last.
  const struct {
    const char* name;
    Stream stream;
    std::vector<size_t> chunks;
  } cases[] = {
      {"whole, after a message still queued",
       Stream().Queued(small).Queued(large).Queued(small),
       {small.size(), large.size()}},
      {"whole, after garbage",
       Stream().Skipped(Garbage(8)).Queued(large).Queued(small),
       {8, large.size()}},
      {"in chunks as read from a socket", Stream().Queued(small).Queued(large).Queued(small),
       std::vector<size_t>(large.size() / chunk, chunk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectQueuedAsTheyComplete(c.stream, c.chunks), 0U);
  }
}

// Read bytes are dropped from the buffer, not kept: a long stream passes
// through a buffer that stays small, also while a message still refers to
// it, as a running job's text does.
TEST(InboxTest, StreamPassesThroughABufferThatStaysSmall) {
  const std::string message = Message("JRUN", std::string(100, 'j'));
  std::string chunk;
  while (chunk.size() < (size_t{64} << 10)) chunk += message;
  chunk.resize(size_t{64} << 10);  // ends inside a message
  // Holding a message keeps a reference to its bytes across the next Append, so the buffer must
  // stay small without relying on being the only owner.
  for (const bool holdLast : {false, true}) {
    SCOPED_TRACE(holdLast ? "last message held" : "messages released");
    Inbox inbox;
    std::deque<String> queue;
    String held;
    size_t largest = 0;
    size_t fed = 0;
    size_t count = 0;
    // 128 chunks of 64 KiB send 8 MiB through a buffer that may not exceed 256 KiB.
    for (int i = 0; i < 128; ++i) {
      // Consecutive chunks join up into whole messages.
      const size_t at = fed % message.size();
      // The extra message in front lets a piece start anywhere in a message and still be full
      // length. The first 65536 bytes hold 564 messages of 116 bytes and 112 bytes of the next, so
      // the second piece starts at 112 with the missing four.
      const std::string piece = (message + chunk).substr(at, chunk.size());
      inbox.Append(piece);
      fed += piece.size();
      WorkerIPCSocket::ParseMessages(inbox, queue);
      count += queue.size();
      if (holdLast && !queue.empty()) held = queue.back();
      // ASSERT ends the test at the first wrong message instead of reporting thousands.
      for (const String& m : queue) ASSERT_EQ(m.View(), message);
      queue.clear();
      largest = std::max(largest, inbox.Unread().StorageRef()->Capacity());
    }
    // The division leaves out the unfinished message at the end: 8388608 bytes make 72315 whole
    // messages and 68 bytes over.
    EXPECT_EQ(count, fed / message.size());
    EXPECT_LE(largest, size_t{256} << 10);
  }
}

// ---------------------------------------------------------------------------
// The dispatcher.

// A worker whose event handlers record what they were raised with.
class RecordingWorker : public Worker {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  std::vector<std::string> calls;
  std::string raiseIn;  // the event whose handler raises
  String nextJob;       // the answer to JobRequested
  // Thrown by the next JobRun, once, in place of its verdict.
  std::exception_ptr jobRunThrows;
};

String Recorded(Object& self, std::string_view event, const String& argument) {
  auto& worker = static_cast<RecordingWorker&>(self);
  worker.calls.push_back(std::string(event) + "(" + argument.ToStdString() + ")");
  if (worker.raiseIn == event) throw InvalidArgumentException("raised by the handler", 1);
  if (event == "JobRun" && worker.jobRunThrows) {
    std::rethrow_exception(std::exchange(worker.jobRunThrows, nullptr));
  }
  if (event == "JobRequested") return worker.nextJob;
  return event == "JobRun" ? String("SUCCESS") : String();
}

constexpr EventRecord kRecordingEvents[] = {
    {"Error", TextEventHandler{[](Object& s, const String& a) { return Recorded(s, "Error", a); }}},
    {"JobCompleted",
     TextEventHandler{[](Object& s, const String& a) { return Recorded(s, "JobCompleted", a); }}},
    {"JobProgressed",
     TextEventHandler{[](Object& s, const String& a) { return Recorded(s, "JobProgressed", a); }}},
    {"JobRequested",
     TextEventHandler{[](Object& s, const String& a) { return Recorded(s, "JobRequested", a); }}},
    {"JobRun",
     TextEventHandler{[](Object& s, const String& a) { return Recorded(s, "JobRun", a); }}},
};

const ClassRecord RecordingWorker::kRecord = {
    "RecordingWorker", &Worker::kRecord, {}, kRecordingEvents, {}, {}};

// A worker, its controller with a job thread, and a socket that is not
// connected.
struct Dispatch {
  // The members are initialised before this body runs, in the order they are declared; the socket
  // comes last because it is built from the controller.
  Dispatch() {
    controller->Owner = worker;
    controller->WorkerThread = std::make_shared<WorkerThread>();
    controller->WorkerThread->SetWorker(worker);
  }
  void Push(const std::vector<std::string>& messages) {
    // Goes straight into the queue, past ParseMessages, so a test can hand the dispatcher messages
    // with a wrong magic or a missing end.
    for (const std::string& m : messages) socket->Messages.emplace_back(Bytes::Copy(m));
  }

  std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
  std::shared_ptr<WorkerAppController> controller = std::make_shared<WorkerAppController>();
  std::shared_ptr<WorkerIPCSocket> socket =
      std::make_shared<WorkerIPCSocket>(controller, WorkerIPCSocket::SocketTypes::kListening);
};

TEST(MessageDispatcherTest, CallsTheReceiverOfEachCodeInArrivalOrder) {
  Dispatch d;
  d.Push({
      Message("RQST", ""),
      Message("CPLT", "SUCCESS"),
      Message("JRUN", "echo hi"),  // runs on the job thread at the next yield
      Message("PRGS", "half"),
      Message("ERRR", "echo hi"),
      Message("ZZZZ", "ignored"),
      Message("cplt", "ignored"),
      WithMagic(Message("CPLT", "ignored"), "PMWX"),
      Message("RQST", "extra"),
      Truncated(Message("CPLT", "SUCCESS"), 20),
  });
  d.socket->HandleMessages();
  EXPECT_TRUE(d.socket->Messages.empty());
  // Ten messages give nine calls. Each verdict is followed by a request for the next job, also the
  // truncated one, whose text is empty. ZZZZ, the lower-case code and the wrong magic call
  // nothing. JobRun stands before JobProgressed, so the job thread gets its turn before the next
  // message is handled.
  EXPECT_EQ(d.worker->calls, (std::vector<std::string>{
                                 "JobRequested()",
                                 "JobCompleted(SUCCESS)",
                                 "JobRequested()",
                                 "JobRun(echo hi)",
                                 "JobProgressed(half)",
                                 "Error(echo hi)",
                                 "JobRequested()",
                                 "JobCompleted()",
                                 "JobRequested()",
                             }));
}

// The message whose receiver raised is gone; the ones behind it wait for the
// next call.
TEST(MessageDispatcherTest, ReceiverThatRaisesLeavesTheMessagesBehindQueued) {
  const std::string progress = Message("PRGS", "half");
  const std::string error = Message("ERRR", "job");
  const std::string verdict = Message("CPLT", "SUCCESS");
  const std::string request = Message("RQST", "");
  // In each row the message that raised is missing from left, and those before it have been
  // handled. In the last row ZZZZ passes although the owner is gone, because it has no receiver;
  // the ERRR behind it is the one that raises.
  const struct {
    const char* name;
    std::function<void(Dispatch&)> setUp;
    std::vector<std::string> messages;
    std::string_view raised;
    std::vector<std::string> calls;
    std::vector<std::string> left;
  } cases[] = {
      {"handler raises",
       [](Dispatch& d) { d.worker->raiseIn = "JobProgressed"; },
       {verdict, progress, error, request},
       "InvalidArgumentException",
       {"JobCompleted(SUCCESS)", "JobRequested()", "JobProgressed(half)"},
       {error, request}},
      // The job goes out as a JRUN, and the socket is not connected.
      {"request answered on an unconnected socket",
       [](Dispatch& d) { d.worker->nextJob = String("echo hi"); },
       {progress, request, verdict},
       "IOException",
       {"JobProgressed(half)", "JobRequested()"},
       {verdict}},
      {"verdict whose next request fails",
       [](Dispatch& d) { d.worker->nextJob = String("echo hi"); },
       {verdict, progress},
       "IOException",
       {"JobCompleted(SUCCESS)", "JobRequested()"},
       {progress}},
      {"owner gone",
       [](Dispatch& d) { d.controller->Owner.reset(); },
       {Message("ZZZZ", ""), error, progress},
       "NilObjectException",
       {},
       {progress}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each row, so no calls, messages or settings carry over.
    Dispatch d;
    c.setUp(d);
    d.Push(c.messages);
    // Stays empty when nothing is raised, which then fails the comparison below.
    std::string raised;
    try {
      d.socket->HandleMessages();
    } catch (const RuntimeException& e) {
      raised = e.ClassName();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(d.worker->calls, c.calls);
    EXPECT_EQ(Texts(d.socket->Messages), c.left);
  }
}

// ---------------------------------------------------------------------------
// A connected socket: what the senders write, and a message answered.

class ConnectedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed connection would end the process from its Error event.
    rt::testing::SetQuitHook([](int64_t code) { FAIL() << "Quit(" << code << ")"; });
    // mkdtemp writes the final name into this array, so it cannot be a constant string.
    char pattern[] = "/tmp/vintrel-wire-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string path = dir_ + "/socket";
    // Needed only to set up the connection. It closes when SetUp returns, while the accepted end
    // in parent_ stays open.
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so the path keeps a terminating zero without copying one. The path
    // is 31 bytes long and fits into sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.Get(), 1), 0);

    d_.socket->SetPath(String(path));
    d_.socket->Connect();
    // Accepting after Connect works on one thread because the listener's backlog takes the
    // connection in before anyone accepts it.
    parent_ = Fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(parent_.Valid());
    // The socket learns of its connection from the event loop. The limit of ten passes turns a
    // missed connection into a failure instead of a hang.
    for (int pass = 0; pass < 10 && !d_.socket->IsConnected(); ++pass) eventloop::Pass();
    ASSERT_TRUE(d_.socket->IsConnected());
  }

  void TearDown() override {
    // The worker's end goes first, so it never sees the parent hang up.
    d_.socket.reset();
    parent_.Reset();
    // The socket file has to go first, since rmdir removes only empty directories.
    unlink((dir_ + "/socket").c_str());
    rmdir(dir_.c_str());
    // Takes the failing hook away, so that a later test that quits is not reported through it.
    rt::testing::SetQuitHook(nullptr);
  }

  // Reads exactly `size` bytes from the parent's end, then checks that
  // nothing more was sent.
  std::string ParentReads(size_t size) {
    std::string got(size, '\0');
    // A stream socket may hand over a message in pieces, so reading goes on until size bytes are
    // in. After a timeout or a hang-up the rest of got stays zero and the caller's comparison
    // fails.
    for (size_t at = 0; at < size;) {
      pollfd p{parent_.Get(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = read(parent_.Get(), got.data() + at, size - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    char extra = 0;
    // Without waiting, -1 means that nothing is there. A surplus byte would give 1 and a closed
    // connection 0, and both fail the check.
    EXPECT_EQ(recv(parent_.Get(), &extra, 1, MSG_DONTWAIT), -1) << "more bytes than expected";
    return got;
  }

  void ParentWrites(std::string_view bytes) {
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(write(parent_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  Dispatch d_;
  Fd parent_;
  std::string dir_;
};

TEST_F(ConnectedSocketTest, EachSenderWritesOneWholeMessage) {
  const std::string large(size_t{1} << 20, 'o');
  const struct {
    const char* name;
    std::function<void(WorkerIPCSocket&)> send;
    std::string expected;
  } cases[] = {
      {"request", [](WorkerIPCSocket& s) { s.SendJobRequested(); }, Message("RQST", "")},
      {"job", [](WorkerIPCSocket& s) { s.SendJobRun(String("echo hi")); },
       Message("JRUN", "echo hi")},
      {"verdict", [](WorkerIPCSocket& s) { s.SendJobCompleted(String("SUCCESS")); },
       Message("CPLT", "SUCCESS")},
      {"progress", [](WorkerIPCSocket& s) { s.SendProgress(String("half")); },
       Message("PRGS", "half")},
      {"error", [](WorkerIPCSocket& s) { s.SendError(String("echo hi")); },
       Message("ERRR", "echo hi")},
      // Larger than the socket's buffer: the writer waits for the reader.
      {"large verdict", [&](WorkerIPCSocket& s) { s.SendJobCompleted(String(large)); },
       Message("CPLT", large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A message above 64 KiB needs its reader on a second thread: with both on one thread, the
    // sender would wait for room that nobody makes. Smaller ones fit into the socket's buffer and
    // can be read afterwards.
    if (c.expected.size() > (size_t{64} << 10)) {
      std::string got;
      std::thread reader([&] { got = ParentReads(c.expected.size()); });
      c.send(*d_.socket);
      // The join must come before got is read, since the other thread writes it.
      reader.join();
      EXPECT_EQ(got, c.expected);
    } else {
      c.send(*d_.socket);
      EXPECT_EQ(ParentReads(c.expected.size()), c.expected);
    }
  }
}

TEST_F(ConnectedSocketTest, VerdictArrivingInPiecesIsAnsweredWithTheNextJob) {
  // Set before any byte is sent, because the answer is fetched while the verdict is being
  // dispatched.
  d_.worker->nextJob = String("echo next");
  const std::string verdict = Message("CPLT", "SUCCESS");
  // Ten bytes end two bytes into the length field: the code has arrived, but the size of the
  // message is still unknown, so no handler may run yet.
  ParentWrites(std::string_view(verdict).substr(0, 10));
  eventloop::Pass();
  EXPECT_TRUE(d_.worker->calls.empty());
  ParentWrites(std::string_view(verdict).substr(10));
  // This single pass reads the rest, raises both events and sends the answer, which is why the
  // checks can follow directly.
  eventloop::Pass();
  EXPECT_EQ(d_.worker->calls,
            (std::vector<std::string>{"JobCompleted(SUCCESS)", "JobRequested()"}));
  // The answer is a whole JRUN of 25 bytes, 16 of header and nine of text, and ParentReads also
  // checks that nothing follows it.
  EXPECT_EQ(ParentReads(Message("JRUN", "echo next").size()), Message("JRUN", "echo next"));
}

// A job that fails with the C++ library's own exceptions is that job's
// failure like any other: one ERRR with its text, and the next job runs.
TEST_F(ConnectedSocketTest, AJobFailingWithAStandardExceptionIsReportedAndTheNextRuns) {
  d_.controller->AppSocket = d_.socket;
  d_.worker->CommController = d_.controller;
  const struct {
    const char* name;
    std::exception_ptr thrown;
  } cases[] = {
      {"out of memory", std::make_exception_ptr(std::bad_alloc())},
      {"length error", std::make_exception_ptr(std::length_error("basic_string::_M_create"))},
      {"system error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_.worker->jobRunThrows = c.thrown;
    const std::string failing = std::string("failing job: ") + c.name;
    for (const std::string& job : {failing, std::string("echo next")}) {
      ParentWrites(Message("JRUN", job));
      eventloop::Pass();
      RuntimeBackgroundTask();
    }
    EXPECT_EQ(ParentReads(Message("ERRR", failing).size() + Message("CPLT", "SUCCESS").size()),
              Message("ERRR", failing) + Message("CPLT", "SUCCESS"));
  }
  d_.worker->CommController.reset();
  d_.controller->AppSocket.reset();
}

}  // namespace
}  // namespace rt

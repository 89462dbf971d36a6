// The message reader's throughput on streams fed the way a socket delivers
// them: 64 KiB at a time, each chunk read through before the next arrives.
// Every case runs at two sizes; equal MB/s at both means linear cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/IPCSocket.h"
#include "worker/WireFormat.h"
#include "worker/WorkerIPCSocket.h"

namespace {

constexpr size_t kChunk = size_t{64} << 10;
constexpr size_t kMiB = size_t{1} << 20;

struct Input {
  std::string bytes;
  size_t messages = 0;
};

// `total` bytes of JRUN messages of `payload` bytes each (the last one may
// be shorter), made by the real writer.
Input Messages(size_t payload, size_t total) {
  Input in;
  const rt::MemoryBlock block =
      rt::WorkerIPCSocket::CreateMessage("JRUN", rt::String(std::string(payload, 'j')));
  const std::string_view message = block.ToBytes().View();
  in.bytes.reserve(total);
  while (in.bytes.size() + message.size() <= total) {
    in.bytes += message;
    ++in.messages;
  }
  return in;
}

// Bytes that hold the magic nowhere.
Input Garbage(size_t total) {
  return {std::string(total, 'g'), 0};
}

enum class Kind { kOneMessage, kMessagesOf1MiB, kSmallMessages, kGarbage };

// Inputs are made once per case and size, outside the timing.
const Input& Cached(Kind kind, size_t size) {
  static std::map<std::pair<Kind, size_t>, Input> cache;
  auto [it, made] = cache.try_emplace({kind, size});
  if (made) {
    switch (kind) {
      case Kind::kOneMessage:
        it->second = Messages(size - rt::wire::kHeaderSize, size);
        break;
      case Kind::kMessagesOf1MiB:
        it->second = Messages(kMiB, size);
        break;
      case Kind::kSmallMessages:
        it->second = Messages(100, size);
        break;
      case Kind::kGarbage:
        it->second = Garbage(size);
        break;
    }
  }
  return it->second;
}

void Read(benchmark::State& state, Kind kind) {
  const Input& input = Cached(kind, static_cast<size_t>(state.range(0)));
  const std::string_view bytes = input.bytes;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    rt::Inbox inbox;
    std::deque<rt::String> queue;
    size_t count = 0;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      inbox.Append(bytes.substr(at, kChunk));
      rt::WorkerIPCSocket::ParseMessages(inbox, queue);
      count += queue.size();
      queue.clear();
    }
    if (count != input.messages) state.SkipWithError("wrong number of messages");
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.counters["messages"] = static_cast<double>(input.messages);
}

void OneLargeMessage(benchmark::State& state) {
  Read(state, Kind::kOneMessage);
}
void MessagesOf1MiB(benchmark::State& state) {
  Read(state, Kind::kMessagesOf1MiB);
}
void SmallMessages(benchmark::State& state) {
  Read(state, Kind::kSmallMessages);
}
void GarbageBytes(benchmark::State& state) {
  Read(state, Kind::kGarbage);
}

constexpr int64_t k64MiB = int64_t{64} << 20;
constexpr int64_t k128MiB = int64_t{128} << 20;

BENCHMARK(OneLargeMessage)->Arg(k64MiB)->Arg(k128MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(MessagesOf1MiB)->Arg(k64MiB)->Arg(k128MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallMessages)->Arg(k64MiB / 4)->Arg(k128MiB / 4)->Unit(benchmark::kMillisecond);
BENCHMARK(GarbageBytes)->Arg(k64MiB)->Arg(k128MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

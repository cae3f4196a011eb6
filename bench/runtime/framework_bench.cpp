// Costs of the framework pieces every remote call pays: building and reading a
// call message, waking a waiting thread through an event, a weak-map lookup.
#include <benchmark/benchmark.h>

#include <thread>

#include "durev/Archive.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "durev/Value.h"
#include "durev/Weak.h"

namespace {

// Builds a call-shaped message: three header words, a u64, a string, a u32, the nested arguments,
// then a closing u32. BM_ReadCallMessage reads the fields in this same order.
WriteArchive CallMessage(const Binary& payload) {
  WriteArchive args = WriteArchive::Nested();
  args.WriteString(u"Documents\\report.docx").WriteU32(1).WriteBinary(payload);
  WriteArchive m;
  m.WriteU32(7).WriteU32(1033).WriteU32(4);  // call id, language, kind
  m.WriteU64(42).WriteString(u"IID_SafeArchive::FileArchive").WriteU32(12);
  m.WriteNested(args).WriteU32(0);
  return m;
}

void BM_WriteCallMessage(benchmark::State& state) {
  const Binary payload(uint32_t(state.range(0)));
  // Finish runs inside the loop, so each iteration pays for building and finishing; the byte count
  // comes from one more build after the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(CallMessage(payload).Finish());
  state.SetBytesProcessed(int64_t(state.iterations()) * CallMessage(payload).GetSize());
}
// Payloads of 0, 4096 and 1 MiB separate the fixed cost from the copying cost.
BENCHMARK(BM_WriteCallMessage)->Arg(0)->Arg(4096)->Arg(1 << 20);

void BM_ReadCallMessage(benchmark::State& state) {
  const Binary message = CallMessage(Binary(uint32_t(state.range(0)))).Finish();
  for (auto _ : state) {
    ReadArchive in(message);
    // Fields not checked are read only to move the cursor.
    in.ReadU32(), in.ReadU32(), in.ReadU32(), in.ReadU64();
    benchmark::DoNotOptimize(in.ReadString());
    in.ReadU32();
    ReadArchive args = in.ReadNested();
    benchmark::DoNotOptimize(args.ReadString());
    args.ReadU32();
    benchmark::DoNotOptimize(args.ReadBinary());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * message.GetSize());
}
BENCHMARK(BM_ReadCallMessage)->Arg(0)->Arg(4096)->Arg(1 << 20);

// Ping-pong between two threads over two auto-reset events.
void BM_EventRoundTrip(benchmark::State& state) {
  // One event per direction, so a Set is always taken by the other thread.
  auto ping = Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  auto pong = Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  std::atomic<bool> stop{false};
  // The echo thread checks stop after each Wait, so the final Set below wakes it to exit without
  // answering.
  std::thread echo([&] {
    while (ping->Wait(), !stop) pong->Set();
  });
  for (auto _ : state) {
    ping->Set();
    pong->Wait();
  }
  // Without the final Set, join would wait forever in ping->Wait.
  stop = true;
  ping->Set();
  echo.join();
}
BENCHMARK(BM_EventRoundTrip);

// An interface with no methods, only to fill the weak map.
struct Thing : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Bench::Thing";
  using Base = BaseFace;
};
class ThingImpl : public Object::Impl<ThingImpl, Thing> {};

void BM_WeakMapFind(benchmark::State& state) {
  WeakMap<uint32_t, Thing> map;
  std::vector<FacePtr<Thing>> keep;
  // keep holds every object for the whole run, so each lookup meets a living entry.
  for (uint32_t i = 0; i < 1000; ++i) {
    keep.push_back(MakeObject<ThingImpl>());
    map.Set(i, keep.back());
  }
  uint32_t i = 0;
  // Keys cycle through 0 to 999, staying in range even after i wraps.
  for (auto _ : state) benchmark::DoNotOptimize(map.Find(i++ % 1000));
}
BENCHMARK(BM_WeakMapFind);

}  // namespace

BENCHMARK_MAIN();

// Stream throughput: memory files, disk files through their sink and source,
// bzip2 compression through the compressor sink. bench/io/compare.sh runs the
// disk and bzip2 cases next to dd and bzip2 on the same sizes and prints ratios.
//
// Environment:
//   IO_BENCH_DIR         folder for the 1 GiB disk file (default: /tmp)
//   IO_BENCH_DISK_MIB    size of the disk file in MiB (default: 1024)
//   IO_BENCH_DUMP_INPUT  write the bzip2 benchmark's input to this path and exit
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "durev/Object.h"
#include "io/Bz2.h"
#include "io/PathFactory.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

Binary Filled(uint32_t size, uint32_t seed) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < size; i += 4) {
    const uint32_t v = rng();
    for (uint32_t k = 0; k < 4 && i + k < size; ++k) p[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return b;
}

// 64 MiB of text-like data (words and numbers), as the bzip2 cases compress.
const Binary& Bz2Input() {
  static const Binary input = [] {
    static const char* words[] = {"archive ", "stream ", "block ", "the ", "folder ", "key ",
                                  "encrypted ", "file ", "\n"};
    std::mt19937 rng(42);
    std::string s;
    s.reserve(64 * kMiB + 64);
    while (s.size() < 64 * kMiB) {
      s += words[rng() % 9];
      if (rng() % 3 == 0) s += std::to_string(rng() % 1000000) + ' ';
    }
    s.resize(64 * kMiB);
    return Binary::FromString(s);
  }();
  return input;
}

class NullSink final : public Object::Impl<NullSink, Io::Sink> {
 public:
  void Write(const Binary& data) override { bytes += data.GetSize(); }
  void Flush() override {}
  uint64_t bytes = 0;
};

// Memory file, one 64 MiB buffer written at 0 and read back whole: both share
// the buffer, so the cost does not grow with the size.
void BM_MemoryFileWhole(benchmark::State& state) {
  const Binary data = Filled(64 * kMiB, 1);
  for (auto _ : state) {
    auto file = Object::Create<Io::File>(u"CID_Io::Memory::File");
    file->WriteAt(0, data);
    Binary back = file->CreateSource()->Read();
    benchmark::DoNotOptimize(back.GetData());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 64 * kMiB);
}
BENCHMARK(BM_MemoryFileWhole);

// Memory file, 64 MiB written through a sink in 1 MiB pieces and read back
// with ReadAt in 1 MiB pieces: each piece is copied once each way.
void BM_MemoryFilePieces(benchmark::State& state) {
  const Binary piece = Filled(kMiB, 2);
  for (auto _ : state) {
    auto file = Object::Create<Io::File>(u"CID_Io::Memory::File");
    auto sink = file->CreateSink();
    for (int i = 0; i < 64; ++i) sink->Write(piece);
    sink->Flush();
    for (uint64_t at = 0; at < 64 * kMiB; at += kMiB) {
      Binary back = file->ReadAt(at, kMiB);
      benchmark::DoNotOptimize(back.GetData());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 64 * kMiB);
}
BENCHMARK(BM_MemoryFilePieces)->Unit(benchmark::kMillisecond);

std::string DiskPath() { return Env("IO_BENCH_DIR", "/tmp") + "/io_bench.dat"; }
uint64_t DiskMiB() { return std::strtoull(Env("IO_BENCH_DISK_MIB", "1024").c_str(), nullptr, 10); }

FacePtr<Io::File> OpenDisk(uint32_t access, uint32_t disposition) {
  auto factory = Object::Create<Io::Fs::PathFactory>(u"CID_Io::Fs::PathFactory");
  return factory->CreatePath(Wide(DiskPath()))->Open(access, Io::Fs::ShareRead, disposition, 0);
}

// Disk file written through CreateSink in 1 MiB pieces, then flushed (fsync):
// compare with dd bs=1M conv=fsync.
void BM_DiskWrite(benchmark::State& state) {
  const Binary piece = Filled(kMiB, 3);
  const uint64_t n = DiskMiB();
  for (auto _ : state) {
    auto file = OpenDisk(Io::AccessWrite, Io::Fs::CreateAlways);
    auto sink = file->CreateSink();
    for (uint64_t i = 0; i < n; ++i) sink->Write(piece);
    sink->Flush();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * n * kMiB));
}
BENCHMARK(BM_DiskWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The file just written, read through CreateSource (1 MiB pieces): compare with
// dd bs=1M of=/dev/null on the file just written.
void BM_DiskRead(benchmark::State& state) {
  uint64_t total = 0;
  for (auto _ : state) {
    auto file = OpenDisk(Io::AccessRead, Io::Fs::OpenExisting);
    if (!file) {
      state.SkipWithError("run BM_DiskWrite first");
      return;
    }
    auto source = file->CreateSource();
    while (!source->IsEnd()) total += source->Read().GetSize();
  }
  state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_DiskRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 64 MiB of text through the compressor (block size 9) in 1 MiB pieces: compare
// with bzip2 -9 on the same input.
void BM_Bz2Compress(benchmark::State& state) {
  const Binary& input = Bz2Input();
  auto creator =
      Object::Create<Io::Bz2::Compressor::Creator>(u"CID_Io::Bz2::Compressor_Creator");
  uint64_t out = 0;
  for (auto _ : state) {
    auto sink = MakeObject<NullSink>();
    auto compressor = creator->Create(sink, 9);
    for (uint32_t at = 0; at < input.GetSize(); at += kMiB) {
      state.PauseTiming();
      const Binary piece = input.Sub(at, kMiB);
      state.ResumeTiming();
      compressor->Write(piece);
    }
    compressor->Flush();
    out = sink->bytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * input.GetSize());
  state.counters["ratio"] = double(out) / input.GetSize();
}
BENCHMARK(BM_Bz2Compress)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Module::RegisterOwnFactories();
  const std::string dump = Env("IO_BENCH_DUMP_INPUT", "");
  if (!dump.empty()) {
    const Binary& input = Bz2Input();
    FILE* f = std::fopen(dump.c_str(), "wb");
    if (!f || std::fwrite(input.GetData(), 1, input.GetSize(), f) != input.GetSize()) return 1;
    return std::fclose(f) == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

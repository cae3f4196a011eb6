// Archive throughput on disk: one large file stored into a new AES-256
// archive through OpenFileWrite in 1 MiB pieces and read back through
// OpenFileRead into a disk file; and many small files, spread over folders or
// all in one folder. bench/encrarfs/compare.sh runs the large-file cases next
// to `openssl enc` on the same input and prints the ratios.
//
// Environment:
//   ARFS_BENCH_DIR     scratch folder (default /tmp)
//   ARFS_BENCH_INPUT   the large input file (default <dir>/arfs_bench.in; made
//                      with random bytes when missing)
//   ARFS_BENCH_MIB     size of that input when it is made (default 1024)
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "durev/Object.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "io/PathFactory.h"

namespace {

using namespace Io::EncrArFs;

constexpr uint32_t kMiB = 1u << 20;

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
std::string Dir() { return Env("ARFS_BENCH_DIR", "/tmp"); }
std::string InputPath() { return Env("ARFS_BENCH_INPUT", Dir() + "/arfs_bench.in"); }
std::string ArchivePath() { return Dir() + "/arfs_bench.arc"; }
std::string OutputPath() { return Dir() + "/arfs_bench.out"; }

FacePtr<Io::Fs::PathFactory> Paths() {
  static FacePtr<Io::Fs::PathFactory> paths = [] {
    Module::RegisterOwnFactories();
    return Object::Create<Io::Fs::PathFactory>(u"CID_Io::Fs::PathFactory");
  }();
  return paths;
}

FacePtr<Io::File> OpenDisk(const std::string& path, uint32_t access, uint32_t disposition) {
  return Paths()->CreatePath(Wide(path))->Open(access, Io::Fs::ShareRead, disposition, 0);
}

FacePtr<EncryptedArchiveFsFactory> ArchiveFactory() {
  Paths();
  return Object::Create<EncryptedArchiveFsFactory>(kFactoryClassId);
}

void EnsureInput() {
  struct stat st {};
  if (stat(InputPath().c_str(), &st) == 0) return;
  const uint64_t mib = std::stoull(Env("ARFS_BENCH_MIB", "1024"));
  auto file = OpenDisk(InputPath(), Io::AccessWrite, Io::Fs::CreateAlways);
  std::mt19937_64 rng(7);
  Binary piece(kMiB);
  for (uint64_t i = 0; i < mib; ++i) {
    auto* p = reinterpret_cast<uint64_t*>(piece.GetWritableData());
    for (uint32_t k = 0; k < kMiB / 8; ++k) p[k] = rng();
    file->WriteAt(i * kMiB, piece);
  }
  file->Flush();
}

void StoreLargeFile(benchmark::State& state) {
  EnsureInput();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto input = OpenDisk(InputPath(), Io::AccessRead, Io::Fs::OpenExisting);
    const uint64_t size = input->GetSize();
    auto fs = ArchiveFactory()->Create(OpenDisk(ArchivePath(), Io::AccessRead | Io::AccessWrite,
                                                Io::Fs::CreateAlways),
                                       u"benchmark", {}, {CipherAes, 256});
    FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"large", false);
    for (uint64_t at = 0; at < size; at += kMiB) sink->Write(input->ReadAt(at, kMiB));
    sink->Flush();
    bytes += size;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void ReadLargeFile(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto fs = ArchiveFactory()->OpenWithPassword(
        OpenDisk(ArchivePath(), Io::AccessRead | Io::AccessWrite, Io::Fs::OpenExisting), u"benchmark");
    auto output = OpenDisk(OutputPath(), Io::AccessWrite, Io::Fs::CreateAlways);
    FacePtr<Io::Source> source = fs->OpenFileRead(u"large");
    uint64_t at = 0;
    while (!source->IsEnd()) {
      const Binary piece = source->Read();
      if (piece.IsEmpty()) continue;
      output->WriteAt(at, piece);
      at += piece.GetSize();
    }
    bytes += at;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// range(0) files of 4 KiB over range(1) folders (round robin).
void StoreSmallFiles(benchmark::State& state) {
  const int64_t files = state.range(0), folders = state.range(1);
  Binary content(4096);
  std::mt19937 rng(1);
  for (uint32_t i = 0; i < 4096; ++i) content.GetWritableData()[i] = uint8_t(rng());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path = Dir() + "/arfs_bench_small.arc";
    auto fs = ArchiveFactory()->Create(
        OpenDisk(path, Io::AccessRead | Io::AccessWrite, Io::Fs::CreateAlways), u"benchmark", {},
        {CipherAes, 256});
    for (int64_t f = 0; f < folders; ++f) fs->CreateDirectory(Wide("folder" + std::to_string(f)), false);
    for (int64_t i = 0; i < files; ++i) {
      FacePtr<Io::Sink> sink =
          fs->OpenFileWrite(Wide("folder" + std::to_string(i % folders) + "\\file" + std::to_string(i)), false);
      sink->Write(content);
      sink->Flush();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(path.c_str());
  }
  state.counters["ms/file"] = seconds * 1000 / double(files * state.iterations());
}

BENCHMARK(StoreLargeFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadLargeFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StoreSmallFiles)
    ->Args({200, 10})
    ->Args({10000, 100})
    ->Args({1000, 1})
    ->Args({2500, 1})
    ->Args({5000, 1})
    ->Args({10000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As a host should: keep pieces of a few MiB on the heap instead of mapping
  // and unmapping each one (glibc's defaults give a page fault per 4 KiB of
  // every 1 MiB piece that passes). ARFS_BENCH_DEFAULT_MALLOC=1 measures
  // without it.
  if (Env("ARFS_BENCH_DEFAULT_MALLOC", "").empty()) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

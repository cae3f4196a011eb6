// Reading a large archived file through a remote SafeArchive::FileArchiveStream
// (the archive object lives in remote_bench_server, the stream is used through
// its proxy) against reading the same file with the archive in this process.
//
// Method: the file (random bytes) is stored once into a new AES-256 archive
// with a password on a disk folder. Both ways then open the archive, open a
// stream and read the file to its end in pieces of one read size, and close
// the archive again; only the stream's opening, reads and release are timed.
// Nothing is dropped from the page cache: an untimed first read of each way,
// which also checks the bytes, brings the archive into it, so every timed run
// measures the reading and decrypting path and, remotely, the carrying of the
// pieces. The two ways take turns, round after round (the one that goes first
// alternates), so that a load that comes and goes on the machine touches both
// alike. Each run is a benchmark of one iteration; the closing summary gives
// every run, the medians and the ratio remote / in process per read size, in
// wall-clock throughput and in CPU time of both processes (steadier on a busy
// machine), with the load average before and after.
//
// Environment:
//   REMOTE_ARCHIVE_BENCH_DIR     scratch folder, on a disk (default: bench-scratch
//                                in the build folder; /tmp may be a tmpfs)
//   REMOTE_ARCHIVE_BENCH_MIB     size of the archived file (default 256)
//   REMOTE_ARCHIVE_BENCH_ROUNDS  runs of each way per read size (default 5)
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/remote/HostHeap.h"
#include "bench/remote/Partner.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"
#include "safearchive/FileArchive.h"

namespace {

using namespace SafeArchive;
using RemoteBench::Partner;

constexpr uint32_t kMiB = 1u << 20;
constexpr const char16_t kPassword[] = u"bench password";
constexpr const char kInnerName[] = "large.bin";
// What the remote way should reach at least, as a share of the in-process throughput.
constexpr double kTarget = 0.7;

enum class Way { InProcess, Remote };
const char* WayName(Way way) { return way == Way::InProcess ? "in-process" : "remote"; }

struct ReadSize {
  uint32_t bytes;
  const char* label;
};
// The piece a reader asks for, and a smaller one whose per-call costs show more.
constexpr ReadSize kReadSizes[] = {{kMiB, "1MiB"}, {64u << 10, "64KiB"}};

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct Setup {
  std::string dir;
  std::string archivePath;
  uint64_t fileSize = 0;
  uint64_t checksum = 0;
  std::string runtimeDir;
  std::string serverName;
  std::unique_ptr<Partner> server;
  FacePtr<FileArchive> local;
  FacePtr<FileArchive> remote;
};
Setup* g_setup = nullptr;

// Order-dependent, over whole 64-bit words (every piece but the last is a
// multiple of 8 bytes long, as both read sizes and the file size are).
struct Checksum {
  uint64_t value = 0;
  void Add(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      value = (value ^ w) * 0x100000001B3ull;
    }
  }
};

std::string FileSystemType(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (uint64_t(fs.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(fs.f_type));
      return hex;
    }
  }
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The archive with the file in it, made once: random bytes written to a disk
// file, stored by the archive of this process, the disk file removed again.
void MakeArchive(Setup& s) {
  const std::string input = s.dir + "/" + kInnerName;
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> piece(kMiB / 8);
    Checksum sum;
    for (uint64_t done = 0; done < s.fileSize; done += kMiB) {
      for (uint64_t& w : piece) w = rng();
      const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
      sum.Add(bytes, kMiB);
      out.write(reinterpret_cast<const char*>(bytes), kMiB);
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + input);
    s.checksum = sum.value;
  }
  std::filesystem::remove(s.archivePath);
  s.local->Open(Wide(s.archivePath), {}, kPassword, true, {CipherAes, 256});
  s.local->StoreFile(Wide(input), u"", false);
  s.local->Close();
  std::filesystem::remove(input);
}

FileArchive& ArchiveOf(Way way) { return way == Way::InProcess ? *g_setup->local : *g_setup->remote; }

// Reads the whole file in pieces of readSize; returns the bytes read.
uint64_t ReadAll(FileArchive& archive, uint32_t readSize, Checksum* sum) {
  FacePtr<FileArchiveStream> stream = archive.OpenStream(Wide(kInnerName));
  uint64_t total = 0;
  Binary piece;
  while (const uint32_t n = stream->Read(readSize, piece)) {
    if (sum != nullptr) sum->Add(piece.GetData(), n);
    total += n;
  }
  return total;
}

uint64_t ProcessCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The untimed first read of each way: checks the bytes and warms the cache.
void CheckBothWays(Setup& s) {
  for (Way way : {Way::InProcess, Way::Remote}) {
    FileArchive& archive = ArchiveOf(way);
    archive.Open(Wide(s.archivePath), {}, kPassword, false, {});
    Checksum sum;
    const uint64_t total = ReadAll(archive, kMiB, &sum);
    archive.Close();
    if (total != s.fileSize || sum.value != s.checksum) {
      throw std::runtime_error(std::string(WayName(way)) + " read gave other bytes than were stored");
    }
  }
}

// One run: a whole read of the file, its time set by hand so that opening
// and closing the archive stay out of it. Counters: the CPU time of this
// process and of the partner during the timed part, in milliseconds.
void BM_Read(benchmark::State& state, Way way, uint32_t readSize) {
  FileArchive& archive = ArchiveOf(way);
  const pid_t partner = g_setup->server->Pid();
  double ownCpuMs = 0, partnerCpuMs = 0;
  for (auto _ : state) {
    archive.Open(Wide(g_setup->archivePath), {}, kPassword, false, {});
    const uint64_t ownStart = ProcessCpuNs();
    const uint64_t partnerStart = RemoteBench::ProcessCpuNs(partner);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t total = ReadAll(archive, readSize, nullptr);
    const auto end = std::chrono::steady_clock::now();
    partnerCpuMs += double(RemoteBench::ProcessCpuNs(partner) - partnerStart) / 1e6;
    ownCpuMs += double(ProcessCpuNs() - ownStart) / 1e6;
    archive.Close();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (total != g_setup->fileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * g_setup->fileSize));
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["cpu_ms"] = ownCpuMs / n;
  state.counters["partner_cpu_ms"] = partnerCpuMs / n;
}

// Round after round, each way once per read size, the first of them taking
// turns between the ways.
void RegisterRuns(int rounds) {
  for (int round = 1; round <= rounds; ++round) {
    for (const ReadSize& size : kReadSizes) {
      const bool localFirst = round % 2 == 1;
      for (Way way : {localFirst ? Way::InProcess : Way::Remote,
                      localFirst ? Way::Remote : Way::InProcess}) {
        const std::string name = std::string(way == Way::InProcess ? "BM_ReadInProcess"
                                                                   : "BM_ReadRemote") +
                                 "/" + size.label + "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(name.c_str(), BM_Read, way, size.bytes)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The console report, then per read size: every run's throughput and the
// medians of both ways, and their ratios.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string& name = run.run_name.function_name;
      const Way way = name.rfind("BM_ReadRemote", 0) == 0 ? Way::Remote : Way::InProcess;
      const std::string size = name.substr(name.find('/') + 1, name.rfind('/') - name.find('/') - 1);
      const double seconds = run.real_accumulated_time / double(run.iterations);
      double cpuMs = 0;
      for (const char* counter : {"cpu_ms", "partner_cpu_ms"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) cpuMs += it->second.value;
      }
      Series& series = series_[size][way];
      series.gbPerSecond.push_back(double(g_setup->fileSize) / seconds / 1e9);
      series.cpuMsPerGb.push_back(cpuMs / (double(g_setup->fileSize) / 1e9));
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const ReadSize& size : kReadSizes) {
      auto it = series_.find(size.label);
      if (it == series_.end() || it->second.size() != 2) continue;
      const Series& local = it->second[Way::InProcess];
      const Series& remote = it->second[Way::Remote];
      for (const auto& [way, series] : it->second) {
        std::printf("summary: read %s %s: runs", size.label, WayName(way));
        for (double gb : series.gbPerSecond) std::printf(" %.3f", gb);
        std::printf(" GB/s, median %.3f GB/s; cpu of both processes %.0f ms/GB\n",
                    Median(series.gbPerSecond), Median(series.cpuMsPerGb));
      }
      const double ratio = Median(remote.gbPerSecond) / Median(local.gbPerSecond);
      const double cpuRatio = Median(local.cpuMsPerGb) / Median(remote.cpuMsPerGb);
      std::printf(
          "summary: read %s: remote / in-process throughput %.2f (target %.2f: %s); "
          "by cpu time %.2f\n",
          size.label, ratio, kTarget, ratio >= kTarget ? "met" : "missed", cpuRatio);
    }
    std::printf("summary: load average %s before, %s after\n", loadBefore_.c_str(),
                LoadAverage().c_str());
    std::fflush(stdout);
  }
  void SetLoadBefore(std::string load) { loadBefore_ = std::move(load); }

 private:
  struct Series {
    std::vector<double> gbPerSecond;
    std::vector<double> cpuMsPerGb;
  };
  std::map<std::string, std::map<Way, Series>> series_;
  std::string loadBefore_;
};

void Start(Setup& s) {
  s.dir = Env("REMOTE_ARCHIVE_BENCH_DIR", REMOTE_ARCHIVE_BENCH_DIR);
  std::filesystem::create_directories(s.dir);
  s.archivePath = s.dir + "/remote_read.sa";
  s.fileSize = std::stoull(Env("REMOTE_ARCHIVE_BENCH_MIB", "256")) * kMiB;
  const std::string fsType = FileSystemType(s.dir);
  std::printf("archive %s on %s, file %llu MiB\n", s.archivePath.c_str(), fsType.c_str(),
              static_cast<unsigned long long>(s.fileSize / kMiB));
  if (fsType == "tmpfs") {
    std::printf("warning: the scratch folder is a tmpfs; set REMOTE_ARCHIVE_BENCH_DIR to a disk folder\n");
  }
  std::fflush(stdout);

  s.runtimeDir = RemoteBench::MakeRuntimeFolder();
  s.serverName = "archive-bench-" + std::to_string(::getpid());
  s.server = std::make_unique<Partner>(std::vector<std::string>{"serve", s.serverName});
  const std::string first = s.server->ReadLine();
  if (first != "ready") throw std::runtime_error("remote_bench_server: " + first);
  s.local = Object::Create<FileArchive>(kFileArchiveClsid);
  s.remote = Object::CreateObjectByName(Object::Remote::kClient, kFileArchiveClsid,
                                        FileArchive::IID, Wide(s.serverName))
                 .CheckedCast<FileArchive>("bench");
  MakeArchive(s);
  CheckBothWays(s);
}

void Stop(Setup& s) {
  s.local.Reset();
  s.remote.Reset();
  s.server.reset();
  std::error_code ignored;
  if (!s.runtimeDir.empty()) std::filesystem::remove_all(s.runtimeDir, ignored);
  if (!s.archivePath.empty()) std::filesystem::remove(s.archivePath, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  RemoteBench::KeepPiecesOnHeap();
  Module::RegisterOwnFactories();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup setup;
  g_setup = &setup;
  int rc = 0;
  try {
    SummaryReporter reporter;
    reporter.SetLoadBefore(LoadAverage());
    Start(setup);
    RegisterRuns(std::stoi(Env("REMOTE_ARCHIVE_BENCH_ROUNDS", "5")));
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const Error& e) {
    std::fprintf(stderr, "archive_remote_bench: %s\n", e.GetTextCode(0).c_str());
    rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_remote_bench: %s\n", e.what());
    rc = 1;
  }
  Stop(setup);
  benchmark::Shutdown();
  return rc;
}

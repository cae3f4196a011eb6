// Remote calls between two real processes: remote_bench starts
// remote_bench_server and measures, against it,
//   - the round trip of a call without arguments and with a u32 result
//     (Echo::Pid) through a proxy, beside a bare socket ping-pong with a
//     second process of the same program that carries as many bytes each way
//     as the call's request and reply frames (the summary gives the ratio);
//   - 1 MiB Binary results, as Echo::Bytes makes them and as Source::Block
//     hands out a block made once (bytes per second);
//   - what a proxy costs: creating a remote object and releasing it, and
//     receiving a reference as a result: of a new object, of a long-lived one
//     this side holds no proxy of, and of one whose proxy this side holds.
//   - the call mutex a caller takes for each call, alone.
// Times are wall-clock: most of a call's time is spent in the other process.
// Each benchmark also gives the partner's CPU time per iteration, and the
// summary compares the CPU of both processes per round trip, which a busy
// machine disturbs less than the wall-clock times.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/remote/BenchObjects.h"
#include "bench/remote/HostHeap.h"
#include "bench/remote/Partner.h"
#include "durev/Archive.h"
#include "durev/Object.h"
#include "remote/Message.h"
#include "remote/Remote.h"
#include "tests/remote/TestObjects.h"
#include "transport/Call.h"
#include "transport/Frame.h"
#include "transport/FrameStream.h"

namespace {

using namespace Object::Remote;
using RemoteBench::Partner;
using RemoteBench::PartnerCpu;
using RemoteBench::Source;
using RemoteTest::Echo;

constexpr uint32_t kPidMethod = 10;  // Echo::Pid in the Echo table
constexpr uint32_t kBulkSize = 1u << 20;

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got > 0) {
      p += got;
      n -= size_t(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The sizes on the socket (length word included) of a Pid call to `objectId`
// and of its reply, written by the runtime's own message and frame code. No
// display travels: it goes with the first message only.
size_t PidRequestFrameSize(uint64_t objectId) {
  WriteArchive m = BeginMessage(2, 1, MessageKind::Call);
  CallRequest r;
  r.objectId = objectId;
  r.iid = Echo::IID;
  r.method = kPidMethod;
  Write(m, r, WriteArchive::Nested());
  return Win32::RpNp2::kFrameLengthSize + Win32::RpNp2::EncodeFrame(m.Finish()).GetSize();
}

size_t PidReplyFrameSize(uint32_t pid) {
  WriteArchive m = BeginMessage(2, 1, MessageKind::Reply);
  WriteArchive results = WriteArchive::Nested();
  results.WriteU32(pid);
  WriteCallResult(m, results, {});
  WriteTrailer(m, {});
  return Win32::RpNp2::kFrameLengthSize + Win32::RpNp2::EncodeFrame(m.Finish()).GetSize();
}

struct Setup {
  std::string runtimeDir;
  std::string name;
  std::unique_ptr<Partner> server;
  FacePtr<Echo> echo;
  FacePtr<Source> source;
  size_t requestSize = 0;
  size_t replySize = 0;
  std::unique_ptr<Partner> pingPong;
  int pingPongFd = -1;
};
Setup* g_setup = nullptr;

FacePtr<BaseFace> CreateRemote(const char16_t* clsid, const char16_t* iid) {
  return Object::CreateObjectByName(kClient, clsid, iid, Wide(g_setup->name));
}

void StartPartners(Setup& s) {
  s.runtimeDir = RemoteBench::MakeRuntimeFolder();
  s.name = "bench-" + std::to_string(::getpid());
  s.server = std::make_unique<Partner>(std::vector<std::string>{"serve", s.name});
  const std::string first = s.server->ReadLine();
  if (first != "ready") throw std::runtime_error("remote_bench_server: " + first);
  s.echo = CreateRemote(RemoteTest::kEchoClass, Echo::IID).CheckedCast<Echo>("bench");
  s.source = CreateRemote(RemoteBench::kSourceClass, Source::IID).CheckedCast<Source>("bench");
  const uint32_t pid = s.echo->Pid();
  const uint64_t objectId = s.echo.Cast<Proxy>()->GetTarget()->GetObjectId();
  s.requestSize = PidRequestFrameSize(objectId);
  s.replySize = PidReplyFrameSize(pid);
  std::printf("Pid call frames on the socket: request %zu bytes, reply %zu bytes\n",
              s.requestSize, s.replySize);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("socketpair");
  }
  s.pingPong = std::make_unique<Partner>(
      std::vector<std::string>{"pingpong", std::to_string(sv[1]), std::to_string(s.requestSize),
                               std::to_string(s.replySize)},
      sv[1]);
  ::close(sv[1]);
  s.pingPongFd = sv[0];
}

void StopPartners(Setup& s) {
  s.echo.Reset();
  s.source.Reset();
  ::close(s.pingPongFd);
  s.pingPong.reset();
  s.server.reset();
  std::error_code ignored;
  std::filesystem::remove_all(s.runtimeDir, ignored);
}

// ---- round trips ------------------------------------------------------------------

void BM_RawPingPong(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->pingPong);
  const int fd = g_setup->pingPongFd;
  std::vector<uint8_t> request(g_setup->requestSize, 0xA5), reply(g_setup->replySize);
  for (auto _ : state) {
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size()) ||
        !ReadFull(fd, reply.data(), reply.size())) {
      state.SkipWithError("ping-pong partner gone");
      break;
    }
  }
}
BENCHMARK(BM_RawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CallPid(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Echo& echo = *g_setup->echo;
  for (auto _ : state) benchmark::DoNotOptimize(echo.Pid());
}
BENCHMARK(BM_CallPid)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CallAdd(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Echo& echo = *g_setup->echo;
  uint32_t x = 0;
  for (auto _ : state) x = echo.Add(x, 1);
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_CallAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The call mutex alone, as a caller takes it for every call at protocol 2
// and lets go of it when the reply has come (lock file made, locked, removed,
// unlocked, closed): the part of BM_CallPid's CPU time that is lock-file work.
void BM_CallMutex(benchmark::State& state) {
  const BaseString connection = Wide("bench-mutex:" + std::to_string(::getpid()) + ":1:1");
  uint32_t callId = 1;
  for (auto _ : state) {
    Win32::RpNp2::Transact transact(connection, callId);
    callId += 2;
  }
}
BENCHMARK(BM_CallMutex)->Unit(benchmark::kMicrosecond);

// ---- bulk results -----------------------------------------------------------------

void BM_Bytes1MiB(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Echo& echo = *g_setup->echo;
  for (auto _ : state) {
    Binary b = echo.Bytes(kBulkSize);
    if (b.GetSize() != kBulkSize) state.SkipWithError("short result");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulkSize);
}
BENCHMARK(BM_Bytes1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Block1MiB(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Source& source = *g_setup->source;
  for (auto _ : state) {
    Binary b = source.Block(kBulkSize);
    if (b.GetSize() != kBulkSize) state.SkipWithError("short result");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulkSize);
}
BENCHMARK(BM_Block1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- proxies ----------------------------------------------------------------------

// Create request, proxy, and the release request when it goes.
void BM_CreateAndRelease(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  for (auto _ : state) {
    FacePtr<BaseFace> made = CreateRemote(RemoteTest::kEchoClass, Echo::IID);
    if (!made) state.SkipWithError("not created");
  }
}
BENCHMARK(BM_CreateAndRelease)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A new object as a call's result: the call, a new proxy, its release.
void BM_FreshResultAndRelease(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Source& source = *g_setup->source;
  for (auto _ : state) {
    FacePtr<Echo> fresh = source.Fresh();
    if (!fresh) state.SkipWithError("no object");
  }
}
BENCHMARK(BM_FreshResultAndRelease)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A long-lived object this side holds no proxy of: the call, a new proxy, its
// release (the object stays).
void BM_SharedResultAndRelease(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Source& source = *g_setup->source;
  for (auto _ : state) {
    FacePtr<Echo> shared = source.Shared();
    if (!shared) state.SkipWithError("no object");
  }
}
BENCHMARK(BM_SharedResultAndRelease)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A reference to an object whose proxy this side holds: the call, and the
// proxy found again (one more reference counted, no release until the end).
void BM_ItselfResult(benchmark::State& state) {
  PartnerCpu partnerCpu(state, *g_setup->server);
  Echo& echo = *g_setup->echo;
  for (auto _ : state) {
    FacePtr<Echo> same = echo.Itself();
    if (same.get() != &echo) state.SkipWithError("another proxy");
  }
}
BENCHMARK(BM_ItselfResult)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, and a closing line comparing the call with the bare
// socket round trip.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // The median of repetitions when there are some, else the single run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double us = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      microseconds_[run.run_name.function_name] = us;
      auto partner = run.counters.find("partner_cpu_us");
      if (partner != run.counters.end()) {
        cpuMicroseconds_[run.run_name.function_name] =
            run.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                benchmark::GetTimeUnitMultiplier(run.time_unit) +
            partner->second.value;
      }

    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto has = [&](const char* name) { return microseconds_.count(name) != 0; };
    if (has("BM_CallPid") && has("BM_RawPingPong")) {
      const double call = microseconds_["BM_CallPid"], raw = microseconds_["BM_RawPingPong"];
      std::printf("summary: call %.2f us, raw ping-pong %.2f us (%zu/%zu bytes), ratio %.2fx\n",
                  call, raw, g_setup->requestSize, g_setup->replySize, call / raw);
      const double callCpu = cpuMicroseconds_["BM_CallPid"];
      const double rawCpu = cpuMicroseconds_["BM_RawPingPong"];
      std::printf("summary: cpu of both processes per round trip: call %.2f us, raw %.2f us, "
                  "ratio %.2fx\n",
                  callCpu, rawCpu, rawCpu > 0 ? callCpu / rawCpu : 0.0);
    }
    for (const char* name : {"BM_Bytes1MiB", "BM_Block1MiB"}) {
      if (has(name)) {
        std::printf("summary: %s %.2f GB/s\n", name, kBulkSize / microseconds_[name] / 1e3);
      }
    }
    for (const char* name : {"BM_CreateAndRelease", "BM_FreshResultAndRelease",
                             "BM_SharedResultAndRelease", "BM_ItselfResult"}) {
      if (has(name)) std::printf("summary: %s %.2f us per proxy\n", name, microseconds_[name]);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> microseconds_;
  std::map<std::string, double> cpuMicroseconds_;  // this process and the partner
};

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
    StartPartners(setup);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const Error& e) {
    std::fprintf(stderr, "remote_bench: %s\n", e.GetTextCode(0).c_str());
    rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remote_bench: %s\n", e.what());
    rc = 1;
  }
  StopPartners(setup);
  benchmark::Shutdown();
  return rc;
}

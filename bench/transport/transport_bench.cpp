// The round trip of a call's messages over a channel of the transport,
// against the same bytes bounced over a bare socket pair: what framing, the
// display field, locking and the interruptible wait add to the two system
// calls per side that any socket round trip costs.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"

namespace {

// Reads or writes all of n bytes on a blocking socket; false when it ended.
bool Whole(int fd, uint8_t* p, size_t n, bool write) {
  while (n > 0) {
    const ssize_t done = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (done <= 0) return false;
    p += done;
    n -= size_t(done);
  }
  return true;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const size_t size = size_t(state.range(0)) + 4;  // as much as a frame's length and bytes
  std::thread echo([&] {
    std::vector<uint8_t> buf(size);
    while (Whole(fds[1], buf.data(), size, false) && Whole(fds[1], buf.data(), size, true)) {
    }
  });
  std::vector<uint8_t> buf(size, 7);
  for (auto _ : state) {
    Whole(fds[0], buf.data(), size, true);
    Whole(fds[0], buf.data(), size, false);
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawSocketRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_ChannelRoundTrip(benchmark::State& state) {
  using namespace Object::Remote;
  auto server = Object::CreateObjectByName(kProtocolNpipe2, kProtocolNpipe2, ServerPort::IID,
                                           u"transport-bench")
                    .Cast<ServerPort>();
  auto client = Object::CreateObjectByName(kProtocolNpipe2, kProtocolNpipe2, ClientPort::IID,
                                           u"transport-bench")
                    .Cast<ClientPort>();
  FacePtr<Object::Remote::Channel> served;
  std::thread accepting([&] {
    BaseString peer;
    uint32_t protocol = 0;
    served = server->Accept(peer, protocol);
  });
  auto channel = client->Connect(2);
  accepting.join();
  std::thread echo([&] {
    try {
      for (;;) served->Send(served->Receive());
    } catch (const Error&) {
      // the client closed
    }
  });
  const Binary message(uint32_t(state.range(0)));
  for (auto _ : state) {
    channel->Send(message);
    benchmark::DoNotOptimize(channel->Receive());
  }
  channel->Close();
  echo.join();
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A runtime folder of the benchmark's own, so no server of the user's is met.
  char folder[] = "/tmp/transport-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  ::setenv("DISPLAY", ":0", 1);  // a client that announces its display, as on a desktop
  Module::RegisterOwnFactories();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  return 0;
}

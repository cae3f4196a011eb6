// The far end of remote_bench, in one of two modes:
//   remote_bench_server serve NAME
//       serves the test objects and the bench objects under NAME (and the
//       archive service's objects, when they are built, for
//       archive_remote_bench); prints "ready" once it accepts clients and
//       serves until its input closes;
//   remote_bench_server pingpong FD REQUEST REPLY
//       on the connected stream socket FD, reads REQUEST bytes and answers
//       with REPLY bytes until the peer hangs up: the bare socket round trip
//       a call is compared with.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/remote/BenchObjects.h"
#include "bench/remote/HostHeap.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"

namespace {

int Serve(const char* name) {
  FacePtr<Object::Remote::Server> server;
  try {
    server = Object::CreateObjectByName(Object::Remote::kServer, nullptr,
                                        Object::Remote::Server::IID, Wide(name))
                 .CheckedCast<Object::Remote::Server>("bench");
  } catch (const Error& e) {
    std::printf("%s\n", e.GetTextCode(0).c_str());
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  server->Stop();
  return 0;
}

// False once the peer has hung up.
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

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put > 0) {
      p += put;
      n -= size_t(put);
    } else if (put < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

int PingPong(int fd, size_t request, size_t reply) {
  std::vector<uint8_t> in(request), out(reply, 0x5A);
  while (ReadFull(fd, in.data(), in.size()) && WriteFull(fd, out.data(), out.size())) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RemoteBench::KeepPiecesOnHeap();
  Module::RegisterOwnFactories();
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "pingpong") == 0) {
    return PingPong(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10),
                    std::strtoul(argv[4], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: remote_bench_server serve NAME\n"
               "       remote_bench_server pingpong FD REQUEST REPLY\n");
  return 2;
}

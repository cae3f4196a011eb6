// A process that serves the test objects (tests/remote/TestObjects.h) under a
// server name: `remote_test_server NAME`. It prints "ready" once it accepts
// clients and "srvdup" (and exits 3) when the name is taken; it serves until
// its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_test_server NAME\n");
    return 2;
  }
  Module::RegisterOwnFactories();
  FacePtr<Object::Remote::Server> server;
  try {
    server = Object::CreateObjectByName(Object::Remote::kServer, nullptr,
                                        Object::Remote::Server::IID, Wide(argv[1]))
                 .CheckedCast<Object::Remote::Server>("test");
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

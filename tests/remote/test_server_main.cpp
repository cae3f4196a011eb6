// A process that serves the test objects (tests/remote/TestObjects.h) under a
// server name: `remote_test_server NAME`. It prints "ready" once it accepts
// clients and "srvdup" (and exits 3) when the name is taken; it serves until
// its standard input closes.
//
// Built with the archive service (REMOTE_TEST_ARCHIVES), it serves that too;
// with REMOTE_TEST_NO_KEY_STORE set in its environment, the process's archive
// cache verifies no user (so an archive opens with its backup password alone)
// instead of asking the identity store, and lives as long as the process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"
#ifdef REMOTE_TEST_ARCHIVES
#include "safearchive/FileArchiveCacheImpl.h"
#include "safearchive/UserDataHolder.h"

namespace {

class NobodyVerified final : public Object::Impl<NobodyVerified, Tolmarine::UserDataHolder> {
 public:
  bool StoreUserData(const Binary&) override { return false; }
  Binary LoadUserData() override { return Binary(); }
};

// The process's cache, given the holder above.
FacePtr<BaseFace> CacheWithoutKeyStore() {
  FacePtr<BaseFace> cache = Object::CreateObject(SafeArchive::kFileArchiveCacheClsid, nullptr);
  if (auto* impl = dynamic_cast<SafeArchive::FileArchiveCacheImpl*>(cache.get())) {
    impl->SetHolder(Object::AsBase(MakeObject<NobodyVerified>()));
  }
  return cache;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_test_server NAME\n");
    return 2;
  }
  Module::RegisterOwnFactories();
#ifdef REMOTE_TEST_ARCHIVES
  FacePtr<BaseFace> cache;
  if (std::getenv("REMOTE_TEST_NO_KEY_STORE") != nullptr) cache = CacheWithoutKeyStore();
#endif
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

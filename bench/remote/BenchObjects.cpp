/*
 * Serves the Source interface for the remote benchmark. SourceImpl does the work in the serving
 * process. SourceProxyImpl forwards each call by its row number, and the RemoteInterface table
 * numbers Block, Fresh and Shared 1, 2 and 3, which proxy and stub share. g_classes registers the
 * creator, proxy and stub. One mutex guards both cached values.
 */
#include "bench/remote/BenchObjects.h"

#include <mutex>

#include "durev/Object.h"
#include "remote/ProxyStub.h"

using namespace RemoteBench;
using RemoteTest::Echo;

template <>
struct Object::Remote::RemoteInterface<Source> {
  using Rows = Table<Row<1, &Source::Block>, Row<2, &Source::Fresh>, Row<3, &Source::Shared>>;
};

namespace RemoteBench {

namespace {

FacePtr<Echo> MakeEcho() {
  return Object::CreateObject(RemoteTest::kEchoClass, Echo::IID).CheckedCast<Echo>("bench");
}

class SourceImpl final : public Object::Impl<SourceImpl, Source> {
 public:
  Binary Block(uint32_t n) override {
    std::lock_guard lock(mutex_);
    // The block is remade only when n differs from the last call. Calls that keep one size hand
    // out the same bytes, but alternating sizes remake it every time.
    if (block_.GetSize() != n) {
      block_ = Binary::ForOverwrite(n);
      uint8_t* p = block_.GetWritableData();
      for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 1);
    }
    return block_;
  }
  FacePtr<Echo> Fresh() override { return MakeEcho(); }
  FacePtr<Echo> Shared() override {
    std::lock_guard lock(mutex_);
    if (!shared_) shared_ = MakeEcho();
    return shared_;
  }

 private:
  std::mutex mutex_;
  Binary block_;
  FacePtr<Echo> shared_;
};

class SourceProxyImpl final : public Object::Remote::ProxyImpl<SourceProxyImpl, Source> {
 public:
  Binary Block(uint32_t n) override { return Forward<&Source::Block>(n); }
  FacePtr<Echo> Fresh() override { return Forward<&Source::Fresh>(); }
  FacePtr<Echo> Shared() override { return Forward<&Source::Shared>(); }
};

Module::FactoryRegistration g_classes{{kSourceClass, &Object::CreatorOf<SourceImpl>},
                                      Object::Remote::ProxyEntry<Source, SourceProxyImpl>(),
                                      Object::Remote::StubEntry<Source>()};

}  // namespace
}  // namespace RemoteBench

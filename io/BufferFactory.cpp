// Io::Memory::BufferFactory: the creators of buffering filters,
// "CID_Io::BufferingSink_Creator" and "CID_Io::BufferingSource_Creator".
#include "io/BufferingSink.h"
#include "io/BufferingSource.h"
#include "durev/SelfFactory.h"

namespace Io::Memory {

namespace {

// Registered under kClassId by g_sinkCreator below. Each Create wraps the given sink in a new
// BufferingSinkImpl, so every caller gets its own pending buffer and chunk sizes of 1 to
// 0xFFFFFFFF until SetChunkSizes.
class BufferingSinkCreator final
    : public Object::SelfFactory<BufferingSinkCreator, BufferingSink::Creator> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Io::BufferingSink_Creator";
  FacePtr<BufferingSink> Create(const FacePtr<Sink>& next) override {
    return MakeObject<BufferingSinkImpl>(next);
  }
};

// Same pattern for sources: each Create yields a new BufferingSourceImpl with its own buffer,
// cursor and mark state over the given source.
class BufferingSourceCreator final
    : public Object::SelfFactory<BufferingSourceCreator, BufferingSource::Creator> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Io::BufferingSource_Creator";
  FacePtr<BufferingSource> Create(const FacePtr<Source>& next) override {
    return MakeObject<BufferingSourceImpl>(next);
  }
};

// Namespace-scope objects, so both registrations happen when this module's statics are
// initialized.
Module::FactoryRegistration g_sinkCreator{BufferingSinkCreator::Instance()};
Module::FactoryRegistration g_sourceCreator{BufferingSourceCreator::Instance()};

}  // namespace

}  // namespace Io::Memory

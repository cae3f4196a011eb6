// The memory-file classes this module registers: "CID_Io::Memory::File" (a new,
// empty memory file per creation) and "CID_Io::Memory::FileFactory" (windows
// and files over sources).
#include "durev/Object.h"
#include "io/FileOnFile.h"
#include "io/FileOnSource.h"
#include "io/FileStreams.h"
#include "io/MemoryFile.h"
#include "io/MemorySink.h"
#include "durev/SelfFactory.h"

namespace Io::Memory {

class FileOnSourceFactory final
    : public Object::SelfFactory<FileOnSourceFactory, FileFactory> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Io::Memory::FileFactory";

  FacePtr<Io::File> CreateFileOnFile(const FacePtr<Io::File>& file, uint64_t offset,
                                     uint64_t length) override {
    return MakeObject<FileOnFile>(file, offset, length);
  }
  FacePtr<Io::File> CreateFileOnSource(const FacePtr<Io::Source>& source) override {
    return MakeObject<FileOnSource>(source);
  }
};

MemorySink CreateMemorySink() {
  // Made directly rather than through the registry: the same class, and usable
  // before a host has registered this module's factories.
  FacePtr<Io::File> file = MakeObject<FileImpl>();
  MemorySink result;
  result.sink = MakeObject<FileSinkImpl>(file, 0);
  result.file = std::move(file);
  return result;
}

namespace {
// MemoryFactory: each creation yields a new, empty memory file.
Module::FactoryRegistration g_memoryFactory{
    {u"CID_Io::Memory::File", &Object::CreatorOf<FileImpl>}};
Module::FactoryRegistration g_fileFactory{FileOnSourceFactory::Instance()};
}  // namespace

}  // namespace Io::Memory

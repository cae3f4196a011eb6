// Writes the seed corpus of the archive fuzzer: small archives of every kind,
// each as fuzz input (see ArchiveFuzzTarget.h), into the folder given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "fuzz/ArchiveFuzzTarget.h"
#include "io/FileStreams.h"

namespace {

using namespace Io::EncrArFs;

class MemoryImage final : public Object::Impl<MemoryImage, Io::File> {
 public:
  uint32_t GetAccess() override { return 3; }
  FacePtr<Io::FileSource> CreateSource(uint64_t s, uint64_t e) override { return Io::MakeFileSource(Self(), s, e); }
  FacePtr<Io::FileSink> CreateSink(uint64_t s) override { return Io::MakeFileSink(Self(), s); }
  uint64_t GetSize() override { return bytes.size(); }
  void SetSize(uint64_t size) override { bytes.resize(size); }
  Binary ReadAt(uint64_t p, uint32_t n) override {
    if (p >= bytes.size()) return {};
    return Binary(bytes.data() + p, uint32_t(std::min<uint64_t>(n, bytes.size() - p)));
  }
  void WriteAt(uint64_t p, const Binary& d) override {
    if (p + d.GetSize() > bytes.size()) bytes.resize(p + d.GetSize());
    if (d.GetSize()) std::memcpy(bytes.data() + p, d.GetData(), d.GetSize());
  }
  void Flush() override {}
  std::vector<uint8_t> bytes;
};

void Store(const FacePtr<EncryptedArchiveFs>& fs, const char16_t* path, uint32_t size, uint8_t fill) {
  FacePtr<Io::Sink> sink = fs->OpenFileWrite(path, true);
  Binary data(size);
  if (size) std::memset(data.GetWritableData(), fill, size);
  sink->Write(data);
  sink->Flush();
}

void Fill(const FacePtr<EncryptedArchiveFs>& fs, bool many) {
  fs->CreateDirectory(u"docs\\old", true);
  Store(fs, u"a.txt", 40, 'a');
  Store(fs, u"docs\\b.bin", 9000, 'b');
  Store(fs, u"docs\\old\\empty", 0, 0);
  // Long names, so that the folder's listing needs more than one block.
  if (many)
    for (int i = 0; i < 30; ++i) {
      std::u16string name = u"docs\\a-rather-long-entry-name-that-fills-listing-blocks-quickly-";
      name += char16_t(u'A' + i % 26);
      name += char16_t(u'a' + i / 26);
      Store(fs, name.c_str(), 10, 'x');
    }
}

void Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& image,
           uint8_t flags) {
  const std::vector<uint8_t> input = ArfsFuzz::InputFromImage(image, flags);
  const std::string path = dir + "/seed-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size()) std::perror(path.c_str());
  if (f) std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Module::RegisterOwnFactories();
  auto factory = Object::Create<EncryptedArchiveFsFactory>(kFactoryClassId);
  const UserKeyObject user{ArfsFuzz::UserKeyId(), ArfsFuzz::UserKey()};
  try {
    struct Kind {
      const char* name;
      EncryptionMethod method;
      bool many;
    } kinds[] = {{"plain", {CipherNone, 0}, false},
                 {"plain-wide", {CipherNone, 0}, true},
                 {"aes256", {CipherAes, 256}, false},
                 {"aes128-wide", {CipherAes, 128}, true},
                 {"aes56", {CipherAes, 56}, false}};
    for (const Kind& kind : kinds) {
      auto image = MakeObject<MemoryImage>();
      {
        auto fs = factory->Create(image, ArfsFuzz::kPassword, {user}, kind.method);
        Fill(fs, kind.many);
      }
      std::vector<uint8_t> bytes = image->bytes;
      Write(dir, kind.name, bytes, ArfsFuzz::kChangeAfterwards);
      if (kind.many) continue;
      Write(dir, std::string(kind.name) + "-key-inspect", bytes, ArfsFuzz::kOpenWithUserKey | ArfsFuzz::kInspectFirst);
      // The same archive after a crash: the update marker still set.
      for (int i = 52; i < 56; ++i) bytes[i] = 0xFF;
      Write(dir, std::string(kind.name) + "-dirty", bytes, ArfsFuzz::kInspectFirst);
    }
    // An archive of two segments (a plain one: zero pages cost nothing).
    auto image = MakeObject<MemoryImage>();
    {
      auto fs = factory->Create(image, ArfsFuzz::kPassword, {user}, {CipherNone, 0});
      Store(fs, u"big", 1500000, 0);
      Store(fs, u"small", 100, 's');
    }
    Write(dir, "two-segments", image->bytes, 0);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", Narrow(e.Format().str()).c_str());
    return 1;
  }
  return 0;
}

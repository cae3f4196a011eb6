// Writes the seeds of the fuzz corpora: small valid inputs of each target,
// named seed-*, into <corpus folder>/<target>/. Targets not named on the
// command line are left alone (all of them when none is named). The seeds of
// key_file are made with "safearchive keygen" instead.
//
//   fuzz_make_seeds fuzz/corpus [archive] [serialization] [properties_blob]
//                               [properties_file] [bz2] [rsa_import]
//                               [message] [frame]
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "durev/Properties.h"
#include "durev/Value.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "encryption/Rsa.h"
#include "fuzz/ArchiveFuzzTarget.h"
#include "fuzz/FuzzStreams.h"
#include "fuzz/SerializationOps.h"
#include "io/Bz2.h"
#include "io/FileStreams.h"
#ifdef SA_SEEDS_REMOTE
#include "durev/Bytes.h"
#include "remote/Message.h"
#include "transport/Frame.h"
#endif

namespace {

using namespace Io::EncrArFs;

// Io::File over a growable vector with no size cap; bytes is public so ArchiveSeeds can copy the
// finished image once the archive object is gone.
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

// Writes one file of size copies of fill; for size 0 an empty Binary is written.
void Store(const FacePtr<EncryptedArchiveFs>& fs, const char16_t* path, uint32_t size, uint8_t fill) {
  FacePtr<Io::Sink> sink = fs->OpenFileWrite(path, true);
  Binary data(size);
  if (size) std::memset(data.GetWritableData(), fill, size);
  sink->Write(data);
  sink->Flush();
}

// Builds a small tree: a nested folder, files of 40 and 9000 bytes and an empty one. With many, 30
// more files go into docs, their names ending in two letters: 'Aa' for i = 0 through 'Za' for 25,
// then 'Ab' to 'Db' for 26 to 29.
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

// Writes <dir>/seed-<name>, replacing any file already there; a failure throws an Error, which
// main prints before returning 1.
void WriteSeed(const std::string& dir, const std::string& name, const void* data, size_t size) {
  const std::string path = dir + "/seed-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size) throw Error(ErrorCode::Internal, Wide("cannot write " + path));
  std::fclose(f);
}

void WriteSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& input) {
  WriteSeed(dir, name, input.data(), input.size());
}

// A seed of control bytes followed by a payload.
void WriteSeed(const std::string& dir, const std::string& name, std::vector<uint8_t> head, const Binary& rest) {
  // Control bytes first, then the payload, so a target reads its head before the rest; head is a
  // copy, so the caller's vector stays as it was.
  head.insert(head.end(), rest.GetData(), rest.GetData() + rest.GetSize());
  WriteSeed(dir, name, head);
}

// Stores an archive image in the archive target's input form: the flags byte, then only its
// non-zero pages.
void Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& image,
           uint8_t flags) {
  WriteSeed(dir, name, ArfsFuzz::InputFromImage(image, flags));
}

// Makes each kind of archive with the password and the fuzz user key and writes it as seeds. Every
// kind is opened by password and changed. The three kinds without many are also opened by user key
// after inspection, and, with header bytes 52 to 55 set to 0xFF, by password after inspection.
// With the two-segment archive, that makes 12 seeds.
void ArchiveSeeds(const std::string& dir) {
  auto factory = Object::Create<EncryptedArchiveFsFactory>(kFactoryClassId);
  const UserKeyObject user{ArfsFuzz::UserKeyId(), ArfsFuzz::UserKey()};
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
    // 1,500,000 bytes exceed one segment's 256 * 4096 = 1,048,576, so a second segment is needed;
    // being zeros, its pages add nothing to the seed.
    Store(fs, u"big", 1500000, 0);
    Store(fs, u"small", 100, 's');
  }
  // Flags 0: opened by password, neither inspected nor changed.
  Write(dir, "two-segments", image->bytes, 0);
}

// Each seed's head is an operation count followed by that many operation bytes, and the payload is
// an archive written with the matching calls. all-items thus lists 15 operations, one per item
// written, with the nested archive's two items between its begin and end.
void SerializationSeeds(const std::string& dir) {
  using namespace SerializationFuzz;
  // An ArchiveCorrupted error with an internal layer added, so the written error has more than one
  // layer.
  Error error(ErrorCode::ArchiveCorrupted, u"The archive is corrupted.");
  error.AddInternalErrorLayer("encrarfs-fileRead", ErrorCode::Internal, "io");
  WriteArchive nested = WriteArchive::Nested();
  nested.WriteU32(7).WriteString(u"inner");
  WriteArchive all;
  all.WriteU8(1).WriteU32(0x12345678).WriteU64(0x1122334455667788ull).WriteString(u"name")
      .WriteBinary(Binary::FromString("bytes")).WriteNested(nested)
      .WriteObjectRef(42, u"IID_Io::Sink").WriteTaggedField(1, Value(uint32_t{5}))
      .WriteTaggedField(2, Value(u"text")).WriteTaggedField(3, Value(Binary::FromString("b")))
      .WriteError(error).WriteBytes("raw", 3);
  const std::vector<uint8_t> ops = {OpU8, OpU32, OpU64, OpString, OpBinary, OpNestedBegin, OpU32,
                                    OpString, OpNestedEnd, OpObjectRef, OpTaggedField,
                                    OpTaggedField, OpTaggedField, OpError, OpBytes | 0x30};
  std::vector<uint8_t> head{uint8_t(ops.size())};
  head.insert(head.end(), ops.begin(), ops.end());
  WriteSeed(dir, "all-items", head, all.Finish());

  // A user-key table as archives store it.
  WriteArchive table;
  // Count 2, then two identifier and key-blob pairs with blobs of 64 and 128 bytes; the head lists
  // the five matching operations.
  table.WriteU32(2).WriteBinary(Binary::FromString("id-1")).WriteBinary(Binary(64))
      .WriteBinary(Binary::FromString("id-2")).WriteBinary(Binary(128));
  WriteSeed(dir, "key-table", {5, OpU32, OpBinary, OpBinary, OpBinary, OpBinary}, table.Finish());

  // Packed and big-endian messages, and strings in other code pages.
  const std::vector<uint8_t> packed = {0x00, 0x13, 0x48, 0x5B, 0x07, 0x02, 0, 0, 0, 'a', 'b'};
  WriteSeed(dir, "packed", {3, OpU8, OpU32, OpBytes | 0x20}, Binary(packed.data(), uint32_t(packed.size())));
  const std::vector<uint8_t> big = {0x5B, 0x48, 0x13, 0x11, 0, 0, 0, 9, 0, 0, 0x04, 0xB1,
                                    'u', 't', 'f', '-', '8', ' ', 0xC3, 0xA9, 0};
  WriteSeed(dir, "big-endian-utf8", {1, OpString}, Binary(big.data(), uint32_t(big.size())));
  const std::vector<uint8_t> latin = {0x10, 0x13, 0x48, 0x5B, 4, 0, 0, 0, 0xE4, 0x04, 0, 0,
                                      0x80, 'x', 0xE9, 0};
  WriteSeed(dir, "windows-1252", {1, OpString}, Binary(latin.data(), uint32_t(latin.size())));
}

// Exports an empty set first, then one with a string, a number, a binary, a handle and a value
// under the empty name; no control bytes precede either blob.
void PropertiesBlobSeeds(const std::string& dir) {
  MemoryProperties set;
  WriteSeed(dir, "empty", {}, set.Export());
  set.SetString(u"InstallDir", u"/opt/tolmarine");
  set.SetNumber(u"Count", 10);
  set.SetBinary(u"Blob", Binary::FromString("\x01\x02\x03"));
  set.SetHandle(u"Window", 0xDEADBEEFull);
  set.SetString(u"", u"default");
  WriteSeed(dir, "all-kinds", {}, set.Export());
}

void PropertiesFileSeeds(const std::string& dir) {
  // Covers comment lines, spaces around '=', escapes in a quoted value, dword, hex and qword
  // values, the '@' default, a quoted name holding '=', a name repeated in one section, a line
  // without '=' and a further section.
  const std::string file =
      "# a comment\n"
      "; another\n"
      "[Tolmarine\\1.0]\n"
      "InstallDir=/opt/tolmarine\n"
      "\n"
      "[Fuzz\\1.0]\n"
      "Plain = text with spaces \n"
      "Quoted=\"line\\nbreak \\\"quote\\\" tab\\t \\x01\"\n"
      "Count=dword:0000000a\n"
      "Blob=hex:0a,0b, 0c\n"
      "Window=qword:00000000deadbeef\n"
      "@=the default\n"
      "\"odd=name\"=dword:1\n"
      "Count=dword:0000000b\n"
      "broken line\n"
      "[Other]\n"
      "Plain=elsewhere\n";
  WriteSeed(dir, "sections", file.data(), file.size());
  // Same format with CR LF line ends.
  const std::string crlf = "[Fuzz\\1.0]\r\nName=value\r\n";
  WriteSeed(dir, "crlf", crlf.data(), crlf.size());
}

void Bz2Seeds(const std::string& dir) {
  auto compressors = Object::Create<Io::Bz2::Compressor::Creator>(u"CID_Io::Bz2::Compressor_Creator");
  // For empty text only Flush runs, so the result is the encoding of an empty stream.
  auto compress = [&](const std::string& text, uint32_t blockSize) {
    auto sink = MakeObject<FuzzCheck::GatherSink>();
    auto compressor = compressors->Create(sink, blockSize);
    if (!text.empty()) compressor->Write(Binary::FromString(text));
    compressor->Flush();
    return sink->all;
  };
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i * i) + " of some text\n";
  // The head is flags, then a piece byte; the bz2 target cuts the stream into pieces of piece *
  // piece bytes. So {0x02, 3} feeds 9-byte pieces, each led by an empty one, {0x00, 16} feeds
  // 256-byte pieces, and 0 gives everything at once.
  WriteSeed(dir, "text", {0x00, 0}, compress(text, 9));
  WriteSeed(dir, "text-small-pieces", {0x02, 3}, compress(text, 1));
  WriteSeed(dir, "empty-stream", {0x00, 0}, compress("", 5));
  std::string runs(5000, 'a');
  runs += std::string(300, 'b');
  // Two compressed streams back to back, so the decompressor meets more bytes after the first
  // stream's end.
  Binary twoStreams = compress(runs, 1);
  twoStreams.Append(compress("second", 1));
  WriteSeed(dir, "runs-then-more", {0x00, 16}, twoStreams);
  // 0x05 allows plain input and asks for a round trip, so the text must come out unchanged and
  // also compress and decompress to itself.
  WriteSeed(dir, "plain", {0x05, 0}, Binary::FromString("not compressed at all"));
}

void RsaImportSeeds(const std::string& dir) {
  auto factory = Object::Create<Encryption::AsymFactory>(Encryption::kRsaClassId);
  FacePtr<Encryption::Key> pub, priv;
  factory->GenerateKeyPair(512, pub, priv, 0);
  const auto exportOf = [](const FacePtr<Encryption::Key>& key, uint32_t type) {
    return key.CheckedCast<Encryption::Exportable>("fuzz")->Export(type);
  };
  // The first byte picks the type: 0 all attributes, 1 public attributes,
  // 2 PKCS #8, 3 SubjectPublicKeyInfo.
  WriteSeed(dir, "private-attributes", {0, 0}, exportOf(priv, Encryption::ExportRsaAttributes));
  WriteSeed(dir, "public-attributes", {1, 1}, exportOf(priv, Encryption::ExportRsaPublicAttributes));
  // A public key exported with the all-attributes type, read as type 0 like the private one.
  WriteSeed(dir, "public-as-all", {0, 2}, exportOf(pub, Encryption::ExportRsaAttributes));
  WriteSeed(dir, "pkcs8", {2, 3}, exportOf(priv, Encryption::ExportRsaPkcs8));
  WriteSeed(dir, "spki", {3, 4}, exportOf(pub, Encryption::ExportRsaSpki));
}

#ifdef SA_SEEDS_REMOTE
// Control byte: 0x01 protocol 2; (shape << 1) the result body of a reply.
void MessageSeeds(const std::string& dir) {
  namespace R = Object::Remote;
  const R::ObjectRef ref{42, u"IID_SafeArchive::Cache"};
  const R::Trailer trailer{{{7, u"IID_Io::Source"}, 2}};
  // One nested argument archive serves both as call arguments and as the call reply's result body.
  WriteArchive args = WriteArchive::Nested();
  args.WriteString(u"/home/user/a.sa").WriteU64(9);
  auto begin = [](uint32_t protocol, R::MessageKind kind) {
    return R::BeginMessage(protocol, R::Header{5, 1033, kind});
  };
  // m is reused: each message starts anew from begin and is finished into its own seed; protocol 1
  // messages get a control byte without 0x01.
  WriteArchive m = begin(2, R::MessageKind::Create);
  R::Write(m, R::CreateRequest{u"CID_SafeArchive::CacheImpl", u"IID_SafeArchive::Cache"});
  WriteSeed(dir, "create", {0x01}, m.Finish());
  m = begin(1, R::MessageKind::Acquire);
  R::Write(m, R::AcquireRequest{ref});
  WriteSeed(dir, "acquire-p1", {0x00}, m.Finish());
  m = begin(2, R::MessageKind::Call);
  R::Write(m, R::CallRequest{42, u"IID_SafeArchive::Cache", 3, {ref}}, args);
  WriteSeed(dir, "call", {0x01}, m.Finish());
  m = begin(1, R::MessageKind::Release);
  R::Write(m, R::ReleaseRequest{ref, 2});
  WriteSeed(dir, "release-p1", {0x00}, m.Finish());
  m = begin(2, R::MessageKind::SetWeak);
  R::Write(m, R::SetWeakRequest{ref, true});
  WriteSeed(dir, "set-weak", {0x01}, m.Finish());
  m = begin(2, R::MessageKind::Reply);
  R::WriteCreateResult(m, 42);
  R::WriteTrailer(m, {});
  WriteSeed(dir, "reply-create", {0x01}, m.Finish());
  m = begin(1, R::MessageKind::Reply);
  R::WriteExistsResult(m, true);
  R::WriteTrailer(m, trailer);
  // 0x02 is shape 1 on protocol 1; reply-call's 0x05 below is shape 2 on protocol 2.
  WriteSeed(dir, "reply-exists-p1", {0x02}, m.Finish());
  m = begin(2, R::MessageKind::Reply);
  R::WriteCallResult(m, args, {ref, ref});
  R::WriteTrailer(m, trailer);
  WriteSeed(dir, "reply-call", {0x05}, m.Finish());
  // An internal layer first, then a user-facing ArchiveCorrupted layer, so the error body carries
  // two layers.
  Error error = Error::Internal("rpnp2", ErrorCode::NoServer, "no-svr(%s)", "svc");
  error.AddLayer(ErrorCode::ArchiveCorrupted, u"The archive is corrupted.");
  m = begin(2, R::MessageKind::ErrorReply);
  R::WriteErrorBody(m, error);
  R::WriteTrailer(m, trailer);
  WriteSeed(dir, "error-reply", {0x01}, m.Finish());
}

// Control byte: 0x01 limits frames to 64 bytes. Then the bytes of a connection.
void FrameSeeds(const std::string& dir) {
  using namespace Win32::RpNp2;
  // Joins frames as a connection carries them: each gets a 4-byte little-endian length before its
  // bytes, so an empty Binary becomes just 4 zero bytes.
  auto framed = [](std::initializer_list<Binary> frames) {
    Binary out;
    for (const Binary& f : frames) {
      uint8_t length[4];
      Bytes::StoreLe32(length, f.GetSize());
      out.Append(length, 4);
      out.Append(f);
    }
    return out;
  };
  WriteArchive m = Object::Remote::BeginMessage(2, Object::Remote::Header{1, 1033, Object::Remote::MessageKind::Create});
  Object::Remote::Write(m, Object::Remote::CreateRequest{u"CID_A", u"IID_A"});
  // A handshake, an empty frame, then the same message framed once with the display ':0' and once
  // without one.
  const Binary session = framed({EncodeHandshake({2, u"svc:1234:1", 1}), Binary(),
                                 EncodeFrame(m.Finish(), BaseString(u":0")), EncodeFrame(m.Finish())});
  WriteSeed(dir, "session", {0x00}, session);
  // The same bytes with frames capped at 64 bytes, so any frame longer than that is refused.
  WriteSeed(dir, "session-limited", {0x01}, session);
  // Drops the last 5 bytes, so the connection ends before the final frame is complete.
  WriteSeed(dir, "cut", {0x00}, session.Sub(0, session.GetSize() - 5));
}
#endif

}  // namespace

// Takes the corpus folder, then target names; with no names every target in the map runs, in the
// map's alphabetical order. Factories are registered before any seed maker creates objects.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [target...]\n", argv[0]);
    return 2;
  }
  // message and frame exist only when SA_SEEDS_REMOTE is defined; naming them otherwise ends with
  // 2.
  const std::map<std::string, std::function<void(const std::string&)>> targets = {
      {"archive", ArchiveSeeds},
      {"serialization", SerializationSeeds},
      {"properties_blob", PropertiesBlobSeeds},
      {"properties_file", PropertiesFileSeeds},
      {"bz2", Bz2Seeds},
      {"rsa_import", RsaImportSeeds},
#ifdef SA_SEEDS_REMOTE
      {"message", MessageSeeds},
      {"frame", FrameSeeds},
#endif
  };
  std::vector<std::string> wanted(argv + 2, argv + argc);
  if (wanted.empty())
    for (const auto& [name, make] : targets) wanted.push_back(name);
  Module::RegisterOwnFactories();
  try {
    for (const std::string& name : wanted) {
      auto it = targets.find(name);
      // An unknown name stops with 2, after the seeds of the names before it have been written.
      if (it == targets.end()) {
        std::fprintf(stderr, "no seeds for %s\n", name.c_str());
        return 2;
      }
      const std::string dir = std::string(argv[1]) + "/" + name;
      // The result is ignored, so an existing folder is reused and its seed files are overwritten.
      mkdir(dir.c_str(), 0755);
      it->second(dir);
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", Narrow(e.Format().str()).c_str());
    return 1;
  }
  return 0;
}

// Shared helpers of the archive file system tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "encryption/Key.h"
#include "tests/support/TestFiles.h"

namespace ArfsTest {

using namespace Io::EncrArFs;
using TestSupport::SparseFile;
using TestSupport::VectorFile;

// The expected texts of these tests are the English ones, whatever the
// locale of the machine that runs them.
inline const bool kEnglishMessages = (setenv("LC_ALL", "C", 1), true);

inline FacePtr<EncryptedArchiveFsFactory> Factory() {
  auto factory = Object::Create<EncryptedArchiveFsFactory>(kFactoryClassId);
  EXPECT_TRUE(factory);
  return factory;
}

inline const EncryptionMethod kPlain{CipherNone, 0};
inline const EncryptionMethod kAes256{CipherAes, 256};
inline const EncryptionMethod kAes128{CipherAes, 128};

inline Binary Text(std::string_view s) { return Binary::FromString(s); }

inline Binary RandomData(size_t n, uint32_t seed) {
  Binary data{uint32_t(n)};
  std::mt19937 rng(seed);
  uint8_t* p = data.GetWritableData();
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng());
  return data;
}

// Writes a whole file in pieces of `piece` bytes.
inline void WriteFile(const FacePtr<EncryptedArchiveFs>& fs, const BaseString& path,
                      const Binary& data, bool overwrite = false, uint32_t piece = 1 << 20) {
  FacePtr<Io::Sink> sink = fs->OpenFileWrite(path, overwrite);
  for (uint32_t at = 0; at < data.GetSize(); at += piece)
    sink->Write(data.Sub(at, std::min(piece, data.GetSize() - at)));
  sink->Flush();
}

inline Binary ReadSource(const FacePtr<Io::Source>& source) {
  Binary all;
  while (!source->IsEnd()) all.Append(source->Read());
  return all;
}

inline Binary ReadFile(const FacePtr<EncryptedArchiveFs>& fs, const BaseString& path) {
  return ReadSource(fs->OpenFileRead(path));
}

// A symmetric key that stands in for a user's RSA key: it wraps and unwraps.
inline FacePtr<Encryption::Key> NewUserKey() {
  auto factory = Object::Create<Encryption::SymFactory>(u"CID_Encryption::AES");
  EXPECT_TRUE(factory);
  return factory->CreateKey(128, 0);
}

inline uint32_t U32(const std::vector<uint8_t>& bytes, uint64_t at) {
  return Bytes::LoadLe32(bytes.data() + at);
}
inline uint64_t U64(const std::vector<uint8_t>& bytes, uint64_t at) {
  return Bytes::LoadLe64(bytes.data() + at);
}

// The error a call raises (a test failure when it raises none).
template <class F>
Error ErrorOf(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error raised";
  return Error();
}

// The outermost layer's text, or its text code for an internal layer.
inline std::string Outer(const Error& e) {
  if (e.GetLayerCount() == 0) return {};
  const Error::Layer& layer = e.GetLayers().back();
  return layer.textCode.empty() ? Narrow(layer.text.str()) : layer.textCode;
}

inline bool HasTextCode(const Error& e, const std::string& code) {
  for (const Error::Layer& layer : e.GetLayers())
    if (layer.textCode == code) return true;
  return false;
}

inline FacePtr<VectorFile> NewFile() { return MakeObject<VectorFile>(); }

}  // namespace ArfsTest

namespace ArfsTest {

// A source that delivers one buffer.
class BufferSource final : public Object::Impl<BufferSource, Io::Source> {
 public:
  explicit BufferSource(Binary data) : data_(std::move(data)) {}
  bool IsEnd() override { return given_; }
  Binary Read() override {
    given_ = true;
    return std::move(data_);
  }

 private:
  Binary data_;
  bool given_ = false;
};

inline Binary Decrypt(const FacePtr<Encryption::Key>& key, const Binary& iv, const Binary& cipherText) {
  return ReadSource(key->CreateDecryptSource(MakeObject<BufferSource>(cipherText), iv));
}

inline FacePtr<Encryption::Key> ImportAes(const Binary& raw) {
  auto importer = Object::Create<Encryption::KeyImporter>(u"CID_Encryption::AES");
  return importer->Import(0x300100, raw, 0);
}

// Offsets of the format, spelled out again for tests.
inline uint64_t DataAt(uint32_t block) {
  return 4096 + uint64_t(block >> 8) * 0x100000 + uint64_t((block & 0xFF) + 1) * 4096;
}
inline uint64_t EntryAt(uint32_t block) {
  return 4096 + uint64_t(block >> 8) * 0x100000 + uint64_t(block & 0xFF) * 16;
}

struct MapEntry {
  uint32_t prev, next;
  uint8_t length;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};
inline MapEntry EntryOf(const std::vector<uint8_t>& bytes, uint32_t block) {
  const uint64_t at = EntryAt(block);
  return {U32(bytes, at), U32(bytes, at + 4), bytes[at + 8]};
}
inline std::ostream& operator<<(std::ostream& os, const MapEntry& e) {
  return os << "{prev " << std::hex << e.prev << ", next " << e.next << ", length " << std::dec
            << int(e.length) << "}";
}

inline Binary Slice(const std::vector<uint8_t>& bytes, uint64_t at, uint32_t n) {
  return Binary(bytes.data() + at, n);
}

}  // namespace ArfsTest

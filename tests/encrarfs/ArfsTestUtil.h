// Shared helpers of the archive file system tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "encryption/Key.h"
#include "tests/encrarfs/TestFile.h"

namespace ArfsTest {

using namespace Io::EncrArFs;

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
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}
inline uint64_t U64(const std::vector<uint8_t>& bytes, uint64_t at) {
  return U32(bytes, at) | uint64_t(U32(bytes, at + 4)) << 32;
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

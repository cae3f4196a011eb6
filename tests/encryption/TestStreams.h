// Helpers of the encryption tests: the shared fake streams under the names
// these tests use, hex helpers and a runner for the openssl command line.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Bytes.h"
#include "io/Stream.h"
#include "tests/support/FakeStreams.h"
#include "tests/support/TempDir.h"

namespace EncryptionTest {

using CollectSink = TestSupport::RecordingSink;
using PieceSource = TestSupport::ListSource;

// Cuts data into pieces of the given sizes (the last piece takes the rest).
inline std::vector<Binary> Cut(const Binary& data, const std::vector<uint32_t>& sizes) {
  std::vector<Binary> pieces;
  uint32_t at = 0;
  for (uint32_t s : sizes) {
    if (at >= data.GetSize()) break;
    pieces.push_back(data.Sub(at, s));
    at += s;
  }
  if (at < data.GetSize()) pieces.push_back(data.Sub(at, data.GetSize() - at));
  return pieces;
}

// Reads a source until it reports its end.
inline Binary ReadAll(const FacePtr<Io::Source>& source) {
  Binary all;
  for (int guard = 0; !source->IsEnd(); ++guard) {
    if (guard > 1000000) throw std::runtime_error("source never ends");
    all.Append(source->Read());
  }
  return all;
}

inline Binary FromHex(std::string_view hex) {
  Binary out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int n = nibble(c);
    if (n < 0) continue;  // spaces and separators
    if (hi < 0) {
      hi = n;
    } else {
      const uint8_t b = static_cast<uint8_t>(hi * 16 + n);
      out.Append(&b, 1);
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Binary& b) { return Bytes::Hex(b.GetData(), b.GetSize()); }

inline Binary Concat(const Binary& a, const Binary& b) {
  Binary r = a;
  r.Append(b);
  return r;
}

inline Binary Pattern(uint32_t size, uint32_t seed = 1) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// The text code and module tag of the innermost layer of the error f raises.
template <class F>
std::pair<std::string, std::string> ErrorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    if (e.GetLayerCount() == 0) return {"<empty>", ""};
    return {e.GetLayers()[0].textCode, e.GetLayers()[0].moduleTag};
  }
  return {"<no error>", ""};
}

// A scratch directory for files handed to the openssl command line.
class TempDir : public TestSupport::TempDir {
 public:
  TempDir() : TestSupport::TempDir("enc-test") {}
  std::string Path(const std::string& name) const { return *this / name; }
  void WriteFile(const std::string& name, const Binary& data) const {
    Write(name, data.AsStringView());
  }
  Binary ReadFile(const std::string& name) const { return Binary::FromString(Read(name)); }
};

// Runs a shell command; returns its exit status and captured standard output.
std::pair<int, std::string> RunCommand(const std::string& command);

}  // namespace EncryptionTest

// Small streams for tests: a source over a list of pieces, a sink that records
// what reaches it, and a check for the layers of a raised Error.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "io/Stream.h"

namespace IoTest {

inline Binary Bytes(std::string_view s) { return Binary::FromString(s); }

// Bytes 0, 1, 2, ... (mod 251) so that every offset is recognisable.
inline Binary Pattern(uint32_t size, uint32_t seed = 0) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i + seed) % 251);
  return b;
}

// Delivers the given pieces one per Read, then empty pieces. An empty piece in
// the list is delivered as such while IsEnd() still says false.
class ListSource final : public Object::Impl<ListSource, Io::Source> {
 public:
  explicit ListSource(std::vector<Binary> pieces, int* destroyed = nullptr)
      : pieces_(pieces.begin(), pieces.end()), destroyed_(destroyed) {}
  ~ListSource() override {
    if (destroyed_) ++*destroyed_;
  }
  bool IsEnd() override { return pieces_.empty(); }
  Binary Read() override {
    ++reads;
    if (pieces_.empty()) return {};
    Binary b = pieces_.front();
    pieces_.pop_front();
    return b;
  }
  int reads = 0;

 private:
  std::deque<Binary> pieces_;
  int* destroyed_;
};

// Records every piece written and every flush; can be told to fail.
class RecordingSink final : public Object::Impl<RecordingSink, Io::Sink> {
 public:
  void Write(const Binary& data) override {
    if (failWrites) throw Error::Internal("test", ErrorCode::Internal, "sink-broken");
    pieces.push_back(data);
  }
  void Flush() override { ++flushes; }
  std::string Joined() const {
    std::string s;
    for (const Binary& b : pieces) s += b.AsStringView();
    return s;
  }
  std::vector<uint32_t> Sizes() const {
    std::vector<uint32_t> v;
    for (const Binary& b : pieces) v.push_back(b.GetSize());
    return v;
  }
  std::vector<Binary> pieces;
  int flushes = 0;
  bool failWrites = false;
};

// Everything a source delivers, read until IsEnd().
inline std::string Drain(Io::Source& source) {
  std::string s;
  while (!source.IsEnd()) s += source.Read().AsStringView();
  return s;
}

// Runs fn, expects an Error whose outermost layer has code, text code and tag.
inline void ExpectError(const std::function<void()>& fn, uint32_t code,
                        const std::string& textCode, const std::string& tag) {
  try {
    fn();
    ADD_FAILURE() << "no Error raised; expected " << textCode;
  } catch (const Error& e) {
    ASSERT_GT(e.GetLayerCount(), 0u);
    const Error::Layer& l = e.GetLayers().back();
    EXPECT_EQ(l.code, code) << e.what();
    EXPECT_EQ(l.textCode, textCode) << e.what();
    EXPECT_EQ(l.moduleTag, tag) << e.what();
  }
}

}  // namespace IoTest

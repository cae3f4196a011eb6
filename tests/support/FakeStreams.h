// Streams for tests: a source over a list of pieces and a sink that records
// what reaches it.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "io/Stream.h"

namespace TestSupport {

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
  Binary All() const { return Binary::Join(pieces); }
  std::string Joined() const { return std::string(All().AsStringView()); }
  std::vector<uint32_t> Sizes() const {
    std::vector<uint32_t> v;
    for (const Binary& b : pieces) v.push_back(b.GetSize());
    return v;
  }
  std::vector<Binary> pieces;
  int flushes = 0;
  bool failWrites = false;
};

}  // namespace TestSupport

// The adapters between Crypto++ filters and our streams. An encrypting sink
// puts what it is given into a filter whose output goes to a RudivSink, which
// writes to the next Io::Sink; a decrypting source pulls from the next
// Io::Source into a filter whose output a SinkToSource collects for Read().
//
// Performance trap: a StreamTransformationFilter left to itself hands its
// attached sink one 4 KiB piece at a time. Both attached sinks here offer the
// filter put-space in one growing Binary, so the cipher writes straight into
// the piece that travels on, and one Write/Read passes on one piece.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include <cryptopp/filters.h>
#include <cryptopp/simple.h>

#include "durev/Binary.h"
#include "durev/Impl.h"
#include "io/Stream.h"

namespace Encryption {

// A Crypto++ sink that gathers everything put into it in one Binary and offers
// the free room of that Binary as put-space, so a filter can write in place.
class GatherSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  // Makes room for at least `bytes` more output without a further allocation.
  void Reserve(size_t bytes);
  // The output gathered so far, as one piece; the sink starts empty again.
  Binary Take();
  bool HasOutput() const noexcept { return used_ != 0; }

  size_t Put2(const CryptoPP::byte* data, size_t length, int messageEnd, bool blocking) override;
  CryptoPP::byte* CreatePutSpace(size_t& size) override;

 protected:
  // Called after output ending a message has been gathered.
  virtual void OnMessageEnd() {}

 private:
  // The buffer's size is its usable room; bytes [0, used_) are output.
  Binary out_;
  uint32_t used_ = 0;
};

// Forwards a filter's output to an Io::Sink: one Binary per Deliver() and at
// the end of a message, after which the next sink is flushed.
class RudivSink final : public GatherSink {
 public:
  explicit RudivSink(FacePtr<Io::Sink> next) : next_(std::move(next)) {}
  const FacePtr<Io::Sink>& Next() const noexcept { return next_; }
  // Writes what has been gathered, if anything, to the next sink.
  void Deliver();

  size_t Put2(const CryptoPP::byte* data, size_t length, int messageEnd, bool blocking) override;

 protected:
  void OnMessageEnd() override;

 private:
  FacePtr<Io::Sink> next_;
};

// Everything a filter refers to (cipher objects, generators) and must outlive it.
struct FilterParts {
  virtual ~FilterParts() = default;
};

// A filter with its attached sink and the objects it refers to, destroyed in
// the right order (filter first).
template <class AttachedSink>
struct FilterChain {
  std::unique_ptr<FilterParts> parts;
  std::unique_ptr<CryptoPP::BufferedTransformation> filter;
  AttachedSink* output = nullptr;  // owned by the filter
};

class EncryptSink final : public Object::Impl<EncryptSink, Io::FilteringSink> {
 public:
  // bulk: the filter's output tracks its input (a block cipher), so room for
  // input + one block is made before each write. Otherwise (RSA) output only
  // appears at the end and room is made when it does.
  EncryptSink(FilterChain<RudivSink> chain, bool bulk)
      : chain_(std::move(chain)), bulk_(bulk) {}

  // Encrypts data; whatever whole output it yields goes on as one piece.
  void Write(const Binary& data) override;
  // Ends the message: the last (padded) output goes on, then the next sink is
  // flushed. Ending twice only flushes the next sink again; writing after the
  // end raises "encrypt-sink-ended".
  void Flush() override;
  FacePtr<Io::Sink> GetNext() override { return chain_.output->Next(); }

 private:
  FilterChain<RudivSink> chain_;
  bool bulk_;
  bool ended_ = false;
};

class DecryptSource final : public Object::Impl<DecryptSource, Io::FilteringSource> {
 public:
  // Collects the filter's output for Read(); its buffer has its own lock.
  class SinkToSource final : public GatherSink {
   public:
    size_t Put2(const CryptoPP::byte* data, size_t length, int messageEnd,
                bool blocking) override;
    CryptoPP::byte* CreatePutSpace(size_t& size) override;
    void Reserve(size_t bytes);
    Binary Take();

   private:
    std::mutex lock_;
  };

  DecryptSource(FacePtr<Io::Source> next, FilterChain<SinkToSource> chain)
      : next_(std::move(next)), chain_(std::move(chain)) {}

  // Decrypts one piece of the next source; may return an empty piece before
  // the end, because the filter holds back the last block until the end.
  Binary Read() override;
  // True once the message has ended, or when the next source is at its end
  // before any data was read. A source that has taken data but not yet ended
  // the message is not at its end: its held-back output is still to come.
  bool IsEnd() override;
  FacePtr<Io::Source> GetNext() override { return next_; }

 private:
  FacePtr<Io::Source> next_;
  FilterChain<SinkToSource> chain_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace Encryption

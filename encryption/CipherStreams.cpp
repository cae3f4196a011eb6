#include "CipherStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "CryptoError.h"

namespace Encryption {

namespace {
constexpr uint64_t kMaxPiece = std::numeric_limits<uint32_t>::max();
// Room a cipher may add to its input in one call: one block of padding plus
// one block held back from an earlier call.
constexpr size_t kCipherSlack = 32;
}  // namespace

// --- GatherSink ---

void GatherSink::Reserve(size_t bytes) {
  const uint64_t need = uint64_t(used_) + bytes;
  if (need <= out_.GetSize()) return;
  if (need > kMaxPiece) {
    throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR,
                              "output piece exceeds 4 GiB");
  }
  if (used_ == 0) {
    // Nothing to keep: one allocation of the room asked for, not zero-filled:
    // the filter writes it, and Take() wipes whatever room it left unused.
    out_ = Binary::ForOverwrite(static_cast<uint32_t>(need));
  } else {
    // Keeps the output gathered so far; the Binary grows geometrically.
    out_.SetSize(static_cast<uint32_t>(need));
  }
}

Binary GatherSink::Take() {
  if (used_ == 0) return Binary();  // any room made stays for the next output
  Binary piece = std::move(out_);
  out_ = Binary();
  piece.SetSize(used_);  // wipes the unused room
  used_ = 0;
  return piece;
}

CryptoPP::byte* GatherSink::CreatePutSpace(size_t& size) {
  // The filter asks for the room it would like; anything less than it needs
  // would make it fall back for good to a small buffer of its own.
  Reserve(std::max<size_t>(size, 1));
  size = out_.GetSize() - used_;
  return out_.GetWritableData() + used_;
}

size_t GatherSink::Put2(const CryptoPP::byte* data, size_t length, int messageEnd, bool) {
  if (length != 0) {
    if (!out_.IsEmpty() && data == out_.GetData() + used_ && length <= out_.GetSize() - used_) {
      used_ += static_cast<uint32_t>(length);  // written in place through CreatePutSpace
    } else {
      Reserve(length);
      std::memcpy(out_.GetWritableData() + used_, data, length);
      used_ += static_cast<uint32_t>(length);
    }
  }
  if (messageEnd) OnMessageEnd();
  return 0;
}

// --- RudivSink ---

size_t RudivSink::Put2(const CryptoPP::byte* data, size_t length, int messageEnd,
                       bool blocking) {
  if (!next_) {
    throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR,
                              "RudivSink: output stream not opened");
  }
  return GatherSink::Put2(data, length, messageEnd, blocking);
}

void RudivSink::Deliver() {
  if (!HasOutput()) return;
  const Binary piece = Take();
  next_->Write(piece);
}

void RudivSink::OnMessageEnd() {
  Deliver();
  next_->Flush();
}

// --- EncryptSink ---

void EncryptSink::Write(const Binary& data) {
  if (ended_) throw Error::Internal(kTagShared, ErrorCode::Internal, "encrypt-sink-ended");
  if (data.IsEmpty()) return;
  RudivSink& out = *chain_.output;
  CryptoCall(kTagShared, [&] {
    if (bulk_) out.Reserve(size_t(data.GetSize()) + kCipherSlack);
    chain_.filter->Put(data.GetData(), data.GetSize());
  });
  out.Deliver();
}

void EncryptSink::Flush() {
  if (ended_) {
    chain_.output->Next()->Flush();
    return;
  }
  ended_ = true;
  CryptoCall(kTagShared, [&] { chain_.filter->MessageEnd(); });
}

// --- DecryptSource ---

size_t DecryptSource::SinkToSource::Put2(const CryptoPP::byte* data, size_t length,
                                         int messageEnd, bool blocking) {
  std::lock_guard<std::mutex> guard(lock_);
  return GatherSink::Put2(data, length, messageEnd, blocking);
}

CryptoPP::byte* DecryptSource::SinkToSource::CreatePutSpace(size_t& size) {
  std::lock_guard<std::mutex> guard(lock_);
  return GatherSink::CreatePutSpace(size);
}

void DecryptSource::SinkToSource::Reserve(size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  GatherSink::Reserve(bytes);
}

Binary DecryptSource::SinkToSource::Take() {
  std::lock_guard<std::mutex> guard(lock_);
  return GatherSink::Take();
}

Binary DecryptSource::Read() {
  if (finished_) return Binary();
  const Binary piece = next_->Read();
  const bool end = next_->IsEnd();
  // Set before the filter runs: a failure at the end (bad padding) is reported
  // once, and the source then stays at its end.
  if (end) finished_ = true;
  if (!piece.IsEmpty()) started_ = true;
  SinkToSource& out = *chain_.output;
  CryptoCall(kTagShared, [&] {
    if (!piece.IsEmpty()) {
      out.Reserve(size_t(piece.GetSize()) + kCipherSlack);
      chain_.filter->Put(piece.GetData(), piece.GetSize());
    }
    if (end && started_) chain_.filter->MessageEnd();
  });
  return out.Take();
}

bool DecryptSource::IsEnd() {
  if (finished_) return true;
  if (started_) return false;
  return next_->IsEnd();
}

}  // namespace Encryption

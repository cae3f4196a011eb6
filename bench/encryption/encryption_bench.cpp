// AES-256-CBC through the cipher streams (CreateEncryptSink/CreateDecryptSource,
// 1 MiB pieces) against Crypto++'s raw CBC transformation on the same buffer,
// in the same run. The streams must cost at most 10% over the raw cipher.
//
// Baselines:
//   Raw*Reused  ProcessData into one output buffer allocated once: the cipher alone.
//   Raw*Fresh   ProcessData into a new wiped buffer per piece: what any stream that
//               hands out its output as a new piece must pay at least.
// Wrapper runs hand every output piece to a sink that drops it (the Binary is
// wiped and freed there, as in real use).
#include <benchmark/benchmark.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

#include "durev/Impl.h"
#include "durev/Object.h"
#include "encryption/Aes.h"
#include "encryption/Derive.h"
#include "encryption/Hash.h"
#include "encryption/Random.h"
#include "encryption/Rsa.h"

namespace {

// Every bulk benchmark handles one piece of this size per iteration, which SetBytesProcessed
// multiplies by the iteration count.
constexpr uint32_t kPiece = 1 << 20;

// Byte i is (i * 31 + seed) cut to 8 bits, so seed 3 gives 3, 34, 65, 96, and raw and wrapper runs
// work on identical input.
Binary Filled(uint32_t size, uint8_t seed) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// 32 bytes, the AES-256 key length passed to Crypto++ below, made once on first use.
const Binary& Key() {
  static const Binary key = Filled(32, 1);
  return key;
}
// The raw Crypto++ constructors take only a pointer to this, so they read just the first AES block
// of it.
const Binary& Iv() {
  static const Binary iv = Filled(32, 2);
  return iv;
}

// Counts and drops each piece, so the wrapper runs pay the release of every output Binary as real
// use does.
class DropSink final : public Object::Impl<DropSink, Io::Sink> {
 public:
  void Write(const Binary& data) override { bytes += data.GetSize(); }
  void Flush() override {}
  uint64_t bytes = 0;
};

// Hands out the same piece for ever.
class RepeatSource final : public Object::Impl<RepeatSource, Io::Source> {
 public:
  explicit RepeatSource(Binary piece) : piece_(std::move(piece)) {}
  // Never at an end, so the decrypt source keeps pulling pieces for as long as the benchmark loop
  // asks.
  bool IsEnd() override { return false; }
  Binary Read() override { return piece_; }

 private:
  Binary piece_;
};

// Imports the same raw bytes the Crypto++ baselines use, so the wrapper and raw runs encrypt under
// one key.
FacePtr<Encryption::Key> AesKey() {
  auto factory = Object::Create<Encryption::KeyImporter>(Encryption::kAesClassId);
  return factory->Import(Encryption::ExportRawSymmetric, Key(), 0);
}

// Each Write sends one piece through the encrypt sink into DropSink. The Flush after the loop runs
// once the timed loop has ended, so it stays out of the measurement.
void WrapperEncrypt(benchmark::State& state) {
  auto key = AesKey();
  auto out = MakeObject<DropSink>();
  auto sink = key->CreateEncryptSink(out, Iv());
  const Binary piece = Filled(kPiece, 3);
  for (auto _ : state) sink->Write(piece);
  sink->Flush();
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

// enc keeps its CBC chaining state between ProcessData calls, so each iteration continues one long
// stream, as the wrapper's sink does.
void RawEncryptReused(benchmark::State& state) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(Key().GetData(), 32, Iv().GetData());
  const Binary piece = Filled(kPiece, 3);
  CryptoPP::SecByteBlock out(kPiece);
  for (auto _ : state) {
    enc.ProcessData(out, piece.GetData(), kPiece);
    // Keeps the compiler from discarding output that is never read.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

// A SecByteBlock is allocated and, on leaving scope, wiped and freed each iteration, adding that
// cost to the cipher alone.
void RawEncryptFresh(benchmark::State& state) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(Key().GetData(), 32, Iv().GetData());
  const Binary piece = Filled(kPiece, 3);
  for (auto _ : state) {
    CryptoPP::SecByteBlock out(kPiece);
    enc.ProcessData(out, piece.GetData(), kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

// The encrypt runs' plaintext, encrypted once from the IV, so the decrypt runs decrypt real
// ciphertext.
Binary CipherPiece() {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(Key().GetData(), 32, Iv().GetData());
  Binary cipher(kPiece);
  enc.ProcessData(cipher.GetWritableData(), Filled(kPiece, 3).GetData(), kPiece);
  return cipher;
}

// The same ciphertext piece is fed over and over. Only the cost matters, and the output is never
// checked.
void WrapperDecrypt(benchmark::State& state) {
  auto key = AesKey();
  auto source = key->CreateDecryptSource(MakeObject<RepeatSource>(CipherPiece()), Iv());
  source->Read();  // the first piece lacks the block held back from before
  // From here on each Read takes one piece in and hands one piece out, which the bytes count
  // assumes.
  for (auto _ : state) {
    Binary plain = source->Read();
    benchmark::DoNotOptimize(plain.GetData());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

void RawDecryptReused(benchmark::State& state) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(Key().GetData(), 32, Iv().GetData());
  const Binary cipher = CipherPiece();
  CryptoPP::SecByteBlock out(kPiece);
  for (auto _ : state) {
    dec.ProcessData(out, cipher.GetData(), kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

void RawDecryptFresh(benchmark::State& state) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(Key().GetData(), 32, Iv().GetData());
  const Binary cipher = CipherPiece();
  for (auto _ : state) {
    CryptoPP::SecByteBlock out(kPiece);
    dec.ProcessData(out, cipher.GetData(), kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

// Small things whose cost matters per stream or per key.
void StrongRandomVector(benchmark::State& state) {
  // Each iteration makes a new source for 32 bytes, so this measures the per-vector setup as well
  // as the reading.
  auto factory = Object::Create<Encryption::RandomFactory>(Encryption::kStrongRandomFactoryClassId);
  for (auto _ : state) benchmark::DoNotOptimize(factory->CreateRandomSource(32)->Read());
}

// One source is made once and asked for 1 MiB per iteration.
void PoolRandomBulk(benchmark::State& state) {
  auto source = Object::Create<Encryption::RandomFactory>(Encryption::kRandomFactoryClassId)
                    ->CreateRandomSource(kPiece);
  for (auto _ : state) benchmark::DoNotOptimize(source->Read());
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

// A whole derivation of 256 bits runs per iteration.
void DerivePassword(benchmark::State& state) {
  auto derive = Object::Create<Encryption::DeriveKeyFactory>(Encryption::kDeriveClassId);
  const Binary password = Binary::FromString("p\0a\0s\0s\0\0\0");
  for (auto _ : state) benchmark::DoNotOptimize(derive->Derive(256, password));
}

// A full 1024-bit key pair is made per iteration, slow enough that the registration reports
// milliseconds.
void RsaKeyPair1024(benchmark::State& state) {
  auto factory = Object::Create<Encryption::AsymFactory>(Encryption::kRsaClassId);
  for (auto _ : state) {
    FacePtr<Encryption::Key> pub, priv;
    factory->GenerateKeyPair(1024, pub, priv, 0);
  }
}

// Only Write is timed, and the hash is never finished, so this measures the bulk update rate.
void Sha256Bulk(benchmark::State& state) {
  const Binary piece = Filled(kPiece, 4);
  auto hash = Object::Create<Encryption::Hash>(Encryption::kSha256HashClassId);
  for (auto _ : state) hash->Write(piece);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

}  // namespace

// Each raw baseline is registered right before its wrapper run, so the pairs run back to back in
// one process for at least a second each.
BENCHMARK(RawEncryptReused)->MinTime(1.0);
BENCHMARK(RawEncryptFresh)->MinTime(1.0);
BENCHMARK(WrapperEncrypt)->MinTime(1.0);
BENCHMARK(RawDecryptReused)->MinTime(1.0);
BENCHMARK(RawDecryptFresh)->MinTime(1.0);
BENCHMARK(WrapperDecrypt)->MinTime(1.0);
BENCHMARK(StrongRandomVector);
BENCHMARK(PoolRandomBulk);
BENCHMARK(DerivePassword);
BENCHMARK(RsaKeyPair1024)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256Bulk);

int main(int argc, char** argv) {
  // Must run before any benchmark calls Object::Create.
  Module::RegisterOwnFactories();
  benchmark::Initialize(&argc, argv);
  // Rejects unknown command-line flags with exit code 1 instead of ignoring them.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

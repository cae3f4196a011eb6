// Io::Bz2::FactoryImpl: the creators of the bzip2 filters,
// "CID_Io::Bz2::Compressor_Creator" and "CID_Io::Bz2::Decompressor_Creator".
#include "io/Bz2Compressor.h"
#include "io/Bz2Decompressor.h"
#include "durev/SelfFactory.h"

namespace Io::Bz2 {

namespace {

// Registered by g_compressorCreator below. Each Create builds a new CompressorImpl, whose
// constructor raises bzcinit when libbz2 refuses blockSize, so that error reaches the Create
// caller.
class CompressorCreator final
    : public Object::SelfFactory<CompressorCreator, Compressor::Creator> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Io::Bz2::Compressor_Creator";
  FacePtr<Compressor> Create(const FacePtr<Sink>& next, uint32_t blockSize) override {
    return MakeObject<CompressorImpl>(next, blockSize);
  }
};

// Each Create builds a new DecompressorImpl, which reads ahead from next at once to look for the
// bzip2 signature. Create itself can therefore block on the source, and it raises when the
// signature is missing and allowPlain is false.
class DecompressorCreator final
    : public Object::SelfFactory<DecompressorCreator, Decompressor::Creator> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Io::Bz2::Decompressor_Creator";
  FacePtr<Decompressor> Create(const FacePtr<Source>& next, bool allowPlain) override {
    return MakeObject<DecompressorImpl>(next, allowPlain);
  }
};

Module::FactoryRegistration g_compressorCreator{CompressorCreator::Instance()};
Module::FactoryRegistration g_decompressorCreator{DecompressorCreator::Instance()};

}  // namespace

}  // namespace Io::Bz2

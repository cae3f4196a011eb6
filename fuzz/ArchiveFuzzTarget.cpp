/*
 * Turns a fuzz input into an in-memory archive image and drives the encrypted archive file system
 * over it, aborting on any error except a corrupted archive or a failed authentication.
 * ImageFromInput lays page records over a zero-filled image, and InputFromImage makes such records
 * from an image for seeds. RunInput wraps the image in ImageFile and may inspect it. It then opens
 * it by password or by the fixed user key, walks it under fixed limits, and may try changes whose
 * errors are ignored.
 */
#include "fuzz/ArchiveFuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "io/FileStreams.h"

namespace ArfsFuzz {
namespace {

using namespace Io::EncrArFs;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kPagesPerSegment = 256;
constexpr uint32_t kMaxSegments = 4;
// 1 + 4 * 256 = 1025 pages; input page numbers wrap modulo this, so 1025 becomes page 0 and 65535
// becomes page 960.
constexpr uint32_t kMaxPages = 1 + kMaxSegments * kPagesPerSegment;
// Bounds of the walk, so that one input stays quick.
constexpr int kMaxEntries = 500;
constexpr uint64_t kMaxBytesRead = 8 << 20;

// Io::File over the image in memory: reads are cut at its end, and writes grow it up to 64 MiB,
// past which an Internal error is thrown.
class ImageFile final : public Object::Impl<ImageFile, Io::File> {
 public:
  explicit ImageFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint32_t GetAccess() override { return Io::AccessRead | Io::AccessWrite; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override {
    return Io::MakeFileSource(Self(), start, end);
  }
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override { return Io::MakeFileSink(Self(), start); }
  uint64_t GetSize() override { return bytes_.size(); }
  void SetSize(uint64_t size) override {
    if (size > (64u << 20)) throw Error::Internal("fuzz", ErrorCode::Internal, "too-big");
    bytes_.resize(size);
  }
  Binary ReadAt(uint64_t position, uint32_t count) override {
    // A read at or past the end gives an empty Binary; one crossing the end is shortened, e.g. 100
    // bytes asked at size - 10 give 10.
    if (position >= bytes_.size()) return {};
    return Binary(bytes_.data() + position, uint32_t(std::min<uint64_t>(count, bytes_.size() - position)));
  }
  void WriteAt(uint64_t position, const Binary& data) override {
    if (position + data.GetSize() > bytes_.size()) {
      if (position + data.GetSize() > (64u << 20)) throw Error::Internal("fuzz", ErrorCode::Internal, "too-big");
      bytes_.resize(position + data.GetSize());
    }
    if (data.GetSize() != 0) std::memcpy(bytes_.data() + position, data.GetData(), data.GetSize());
  }
  void Flush() override {}

 private:
  std::vector<uint8_t> bytes_;
};

// RunInput and UserKey both call this, so factories are registered once per process whichever of
// them runs first.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Module::RegisterOwnFactories(); });
}

// Hostile input may only end in the archive's own user-facing errors.
void CheckError(const Error& e) {
  const uint32_t code = e.GetCode();
  if (code == ErrorCode::ArchiveCorrupted || code == ErrorCode::AuthenticationFailed) return;
  std::fprintf(stderr, "unexpected error from a damaged archive:\n%s\n", Narrow(e.Format().str()).c_str());
  std::abort();
}

// Records follow the flag byte: a page number, then up to 4096 bytes. A short last record fills
// only the start of its page, a lone trailing byte is ignored, and a page given twice keeps its
// later record.
std::vector<uint8_t> ImageFromInput(const uint8_t* data, size_t size, uint8_t flags) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;
  uint32_t highest = 1;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint32_t page = (uint32_t(data[at]) | uint32_t(data[at + 1]) << 8) % kMaxPages;
    at += 2;
    const size_t n = std::min<size_t>(kPage, size - at);
    pages.push_back({page, std::vector<uint8_t>(data + at, data + at + n)});
    at += n;
    highest = std::max(highest, page);
  }
  // Whole segments up to the highest page: highest 1 or 256 gives 1 segment, 257 gives 2; one
  // segment makes 4096 * 257 = 1,052,672 bytes.
  const uint32_t segments = (highest - 1) / kPagesPerSegment + 1;
  uint64_t length = uint64_t(kPage) + uint64_t(segments) * kPagesPerSegment * kPage;
  // Case 1 cuts the final byte, so a record for page 256 * segments loses its last byte at the
  // copy below; case 3 ends the image right after the highest page, e.g. highest 1 gives 8192
  // bytes.
  switch (flags & 3) {
    case 1: length -= 1; break;
    case 2: length += kPage; break;
    case 3: length = std::max<uint64_t>(kPage, uint64_t(highest + 1) * kPage); break;
    default: break;
  }
  std::vector<uint8_t> image(length, 0);
  for (const auto& [page, bytes] : pages) {
    const uint64_t offset = uint64_t(page) * kPage;
    if (offset >= image.size()) continue;
    std::copy_n(bytes.begin(), std::min<uint64_t>(bytes.size(), image.size() - offset), image.begin() + offset);
  }
  return image;
}

// Goes depth first from the root, an empty path; 500 entries and 8 MiB of file data bound the
// whole walk, not each folder or file. A file's open or read error goes through CheckError and the
// walk goes on, while listing or GetInfo errors leave Walk for RunInput's handler.
void Walk(const FacePtr<EncryptedArchiveFs>& fs) {
  fs->HasPassword();
  fs->GetUserKeyIds();
  fs->GetIdentifier();
  std::vector<BaseString> folders{BaseString()};
  int entries = 0;
  uint64_t bytesRead = 0;
  while (!folders.empty() && entries < kMaxEntries) {
    const BaseString folder = folders.back();
    folders.pop_back();
    for (const EntryInfo& info : fs->ListDirectory(folder)) {
      if (++entries > kMaxEntries) break;
      const BaseString path = folder.empty() ? info.name : folder + BaseString(u"\\") + info.name;
      fs->GetInfo(path);
      if (info.isDirectory) {
        folders.push_back(path);
        continue;
      }
      try {
        FacePtr<Io::Source> source = fs->OpenFileRead(path);
        while (!source->IsEnd() && bytesRead < kMaxBytesRead) bytesRead += source->Read().GetSize();
      } catch (const Error& e) {
        CheckError(e);
      }
    }
  }
}

// Changes on a damaged archive may fail in many ways; they must not crash.
void Change(const FacePtr<EncryptedArchiveFs>& fs) {
  // Any Error a step throws is dropped, so every later step still runs.
  auto attempt = [](auto&& call) {
    try {
      call();
    } catch (const Error&) {
    }
  };
  attempt([&] { fs->CreateDirectory(u"fuzz\\made", true); });
  attempt([&] {
    FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"fuzz-file", true);
    sink->Write(Binary(10000));
    sink->Flush();
  });
  attempt([&] {
    // Renames whatever the root lists first, possibly an entry made above; the next step then
    // deletes every root entry, so SetPassword may act on an emptied archive.
    const auto entries = fs->ListDirectory(u"");
    if (!entries.empty()) fs->Move(entries.front().name, u"fuzz-moved", MoveRename);
  });
  attempt([&] {
    for (const EntryInfo& info : fs->ListDirectory(u""))
      if (!info.isDirectory) fs->DeleteFile(info.name);
      else fs->DeleteDirectory(info.name, true);
  });
  attempt([&] { fs->SetPassword(u"other"); });
}

}  // namespace

// Matches the identifier the seed tool stores with UserKey, so kOpenWithUserKey inputs built from
// seeds name a key the archive holds.
Binary UserKeyId() { return Binary::FromString("fuzz-user"); }

// Imports the same 16 fixed bytes on every call, so archives the seed tool made with this key open
// here.
FacePtr<Encryption::Key> UserKey() {
  RegisterOnce();
  auto importer = Object::Create<Encryption::KeyImporter>(u"CID_Encryption::AES");
  Binary raw(16);
  std::memset(raw.GetWritableData(), 0x11, 16);
  return importer->Import(0x300100, raw, 0);
}

// If opening throws, fs stays null and Change is skipped; if only Walk throws, fs is already set
// and Change still runs when kChangeAfterwards is given.
void RunInput(const uint8_t* data, size_t size) {
  RegisterOnce();
  if (size < 1) return;
  const uint8_t flags = data[0];
  auto file = MakeObject<ImageFile>(ImageFromInput(data, size, flags));
  auto factory = Object::Create<EncryptedArchiveFsFactory>(kFactoryClassId);
  if (flags & kInspectFirst) {
    try {
      factory->Inspect(file);
    } catch (const Error& e) {
      CheckError(e);
    }
  }
  FacePtr<EncryptedArchiveFs> fs;
  try {
    fs = (flags & kOpenWithUserKey) ? factory->OpenWithUserKeys(file, {{UserKeyId(), UserKey()}})
                                    : factory->OpenWithPassword(file, kPassword);
    Walk(fs);
  } catch (const Error& e) {
    CheckError(e);
  }
  if (fs && (flags & kChangeAfterwards)) Change(fs);
}

// Writes the flag byte, then each page below 1025 that holds a non-zero byte as its little-endian
// number and contents; a final partial page stays short. Zero pages and the image length are not
// stored, so ImageFromInput refills zeros and sizes the image from the highest page and the flags.
std::vector<uint8_t> InputFromImage(const std::vector<uint8_t>& image, uint8_t flags) {
  std::vector<uint8_t> input{flags};
  for (uint32_t page = 0; uint64_t(page) * kPage < image.size() && page < kMaxPages; ++page) {
    const uint64_t offset = uint64_t(page) * kPage;
    const size_t n = size_t(std::min<uint64_t>(kPage, image.size() - offset));
    if (std::all_of(image.begin() + offset, image.begin() + offset + n, [](uint8_t b) { return b == 0; }))
      continue;
    input.push_back(uint8_t(page));
    input.push_back(uint8_t(page >> 8));
    input.insert(input.end(), image.begin() + offset, image.begin() + offset + n);
  }
  return input;
}

}  // namespace ArfsFuzz

// Shared pieces of the archive service tests: a temporary folder, disk file
// helpers, archive objects and failure injection on disk files.
#pragma once
#include <cstdint>
#include <string>

#include "durev/Binary.h"
#include "durev/Error.h"
#include "safearchive/FileArchive.h"
#include "tests/support/TempDir.h"

namespace SafeArchiveTest {

using TestSupport::TempDir;

// Deterministic pseudo-random bytes.
Binary PatternBytes(uint32_t size, uint32_t seed);
void WriteDiskFile(const std::string& path, const Binary& content);
Binary ReadDiskFile(const std::string& path);
bool DiskFileExists(const std::string& path);

FacePtr<SafeArchive::FileArchive> NewArchive();
// Creates an AES-256 archive at path with the password and leaves it open.
FacePtr<SafeArchive::FileArchive> CreateArchive(const std::string& path,
                                                const BaseString& password = u"secret");

// The outermost layer's text, and whether any layer carries text.
std::string OuterText(const Error& e);
bool HasText(const Error& e, const BaseString& text);
bool HasTextCode(const Error& e, const std::string& textCode);

// Makes every pread (ReadAt) or pwrite (WriteAt) on the disk file at path fail
// with EIO once its range reaches beyond `after` bytes, until Reset. Works on
// the descriptors the framework's disk files use, whoever opened them. A path
// ending in '/' stands for every file right in that folder, named or not (the
// temporary files that extraction writes first).
class DiskFault {
 public:
  enum Kind { Read, Write };
  DiskFault(Kind kind, const std::string& path, uint64_t after);
  ~DiskFault();
  // How many calls were failed.
  int Failures() const;
};

}  // namespace SafeArchiveTest

namespace SafeArchiveTest {

// A user's RSA key pair, exported with type 0x200200: the public key adds the
// user to an archive, the private key opens it.
struct UserKeyPair {
  Binary publicKey;
  Binary privateKey;
};
UserKeyPair MakeUserKeyPair(uint32_t bits = 512);

// A stream over bytes in memory, delivering pieces of at most `piece` bytes;
// with failAfter set, the Read that would pass that many bytes raises instead.
FacePtr<SafeArchive::FileArchiveStream> MemoryStream(const Binary& content, uint32_t piece,
                                                     int64_t failAfter = -1);

}  // namespace SafeArchiveTest

// An fsck for tests: walks the raw bytes of an archive on its own (header,
// map entries, runs) and checks that every data block belongs to exactly one
// chain or to the free list, that the links of every chain agree both ways,
// and that the header's free list fields match the free chain.
//
// Which chains exist is asked of the opened file system (the listings are
// encrypted); everything about blocks is read from the bytes here.
#pragma once
#include <string>
#include <vector>

#include "encrarfs/EncryptedArchiveFs.h"

namespace ArfsTest {

// Problems found, one line each; empty for a sound archive.
std::vector<std::string> CheckArchive(const std::vector<uint8_t>& bytes,
                                      const FacePtr<Io::EncrArFs::EncryptedArchiveFs>& fs);

}  // namespace ArfsTest

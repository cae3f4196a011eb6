// The archive fuzz target: one input is opened as an archive, listed and
// read, and (when its flags say so) changed. Built into the fuzz target
// fuzz_archive and into the tests, which replay fuzz/corpus/archive/ through it.
//
// Input: one flag byte, then page records: u16 little-endian page number,
// then up to 4096 bytes of that page. Page p lies at file offset p * 4096
// (page 0 is the header, page 1 the first segment's map, ...). The image is
// zero-filled up to whole segments (at most four); the flag bits 0-1 then cut
// one byte, add a page, or keep the size as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "durev/Binary.h"
#include "encryption/Key.h"

namespace ArfsFuzz {

// Flags of the first byte.
inline constexpr uint8_t kOpenWithUserKey = 0x04;  // else with the password "fuzz"
inline constexpr uint8_t kInspectFirst = 0x08;
inline constexpr uint8_t kChangeAfterwards = 0x10;

inline constexpr char16_t kPassword[] = u"fuzz";
// The identifier under which the fuzz user key is stored in seeds.
Binary UserKeyId();
// A fixed symmetric key standing in for a user's key.
FacePtr<Encryption::Key> UserKey();

// Runs one input; aborts when the archive code fails in a way no input may
// cause (a crash, or an error that is not the archive's own).
void RunInput(const uint8_t* data, size_t size);

// The input that describes an archive image: its non-zero pages.
std::vector<uint8_t> InputFromImage(const std::vector<uint8_t>& image, uint8_t flags);

}  // namespace ArfsFuzz

// Fuzz target of the identity store's file reader (vendor/zembrol/Store.h).
//
// Input: one control byte, then the rest. Control bit 0 clear: the rest is a
// whole store file, opened under a fixed key. Set: the rest is a body, sealed
// under the fixed key first so that the body reader sees it (a real file's tag
// keeps bodies that the library did not write away from it). Either way the
// reader answers a status and never reads past its input; contents it takes
// seal into a file that opens to the same contents.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "vendor/zembrol/Store.h"
#include "vendor/zembrol/zembrol.h"

namespace {

struct Fixed {
  Zembrol::Header header;
  uint8_t key[Zembrol::LockedKey::kSize];
  Fixed() {
    header.log2N = 10;
    header.r = 8;
    header.p = 1;
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    Zembrol::CheckValue(key, header.check);
  }
};

void Reopen(const Fixed& fixed, const Zembrol::Contents& contents) {
  Zembrol::Header header = fixed.header;
  std::vector<uint8_t> file;
  if (Zembrol::Seal(header, fixed.key, contents, file) != ZM_OK) {
    FuzzCheck::Fault("contents read cannot be sealed again");
  }
  Zembrol::Contents again;
  if (Zembrol::Open(file, fixed.key, again) != ZM_OK) FuzzCheck::Fault("a sealed file is refused");
  if (again.cards != contents.cards) FuzzCheck::Fault("contents changed on the way round");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixed fixed;
  if (size == 0) return 0;
  const bool body = (data[0] & 1) != 0;
  std::vector<uint8_t> file;
  if (body) {
    Zembrol::Header header = fixed.header;
    const Zembrol::SecureBytes bytes(data + 1, data + size);
    if (Zembrol::SealBody(header, fixed.key, bytes, file) != ZM_OK) return 0;
  } else {
    file.assign(data + 1, data + size);
  }
  Zembrol::Contents contents;
  const int status = Zembrol::Open(file, fixed.key, contents);
  if (status == ZM_OK) {
    Reopen(fixed, contents);
  } else if (status != ZM_E_CORRUPT) {
    FuzzCheck::Fault("status " + std::to_string(status) + " for a file read from memory");
  } else if (!contents.cards.empty()) {
    FuzzCheck::Fault("a refused file left contents behind");
  }
  return 0;
}

/*
 * Checks an archive's raw bytes for tests. The file must be a 4096-byte header followed by whole 1
 * MiB segments, and the header's segment count must match that. The file system supplies the list
 * of chains, and the checker walks each of them and then the free list from the bytes. Walking
 * claims every block in an owner table, so a block claimed twice, wrong back links, bad run
 * lengths and loops are all reported. Any data block left unclaimed is reported at the end, and
 * only the first 20 problems are kept.
 */
#include "tests/encrarfs/ArchiveChecker.h"

#include <cstdarg>
#include <cstdio>

#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Holds the state of one check; `owner` is indexed by block number and is sized in CheckArchive
// once the segment count is known.
struct Checker {
  const std::vector<uint8_t>& bytes;
  uint32_t segments = 0;
  std::vector<int> owner;  // per block number: -1 unowned, else chain index
  std::vector<std::string> problems;

  void Problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    problems.emplace_back(text);
  }
  // A block number is the segment in the high bits and an index in the low byte. Index 0xFF is
  // never a data block, because a segment holds its 4096-byte map page followed by 255 data
  // blocks.
  bool Valid(uint32_t b) const { return b != kNone && (b & 0xFF) != 0xFF && (b >> 8) < segments; }
  // Map entries are 16 bytes each, at the start of their segment. Example: block 0x0102 (segment
  // 1, index 2) has its entry at 4096 + 1048576 + 32 = 1052704.
  uint64_t EntryAt(uint32_t b) const { return 4096 + uint64_t(b >> 8) * 0x100000 + (b & 0xFF) * 16; }
  // Data blocks start one page after the map. Example: block 0x0102 has its data at 4096 + 1048576
  // + 3 * 4096 = 1064960.
  uint64_t DataAt(uint32_t b) const {
    return 4096 + uint64_t(b >> 8) * 0x100000 + uint64_t((b & 0xFF) + 1) * 4096;
  }

  // Walks a chain, claiming its blocks for `id`; returns its block count.
  uint64_t Walk(uint32_t first, int id, const std::string& what, uint32_t* lastRun = nullptr) {
    uint64_t blocks = 0;
    uint32_t prev = kNone;
    uint32_t b = first;
    while (b != kNone) {
      if (!Valid(b)) {
        Problem("%s: invalid block %u", what.c_str(), b);
        break;
      }
      const uint64_t e = EntryAt(b);
      const uint32_t entryPrev = U32(bytes, e), next = U32(bytes, e + 4);
      const uint32_t length = bytes[e + 8];
      // A run must stay within its segment's 255 blocks. Example: index 250 with length 6 gives
      // 256, which is rejected.
      if (length == 0 || (b & 0xFF) + length > 255) {
        Problem("%s: run %u has length %u", what.c_str(), b, length);
        break;
      }
      if (entryPrev != prev) Problem("%s: run %u links back to %u, not %u", what.c_str(), b, entryPrev, prev);
      for (uint32_t i = 0; i < length; ++i) {
        // `b + i` stays below segments * 256 because `b` is valid and the run was bounded above.
        int& o = owner[b + i];
        if (o != -1) Problem("%s: block %u already belongs to chain %d", what.c_str(), b + i, o);
        o = id;
      }
      blocks += length;
      // A chain can't hold more blocks than the archive has, so exceeding that means the links
      // cycle.
      if (blocks > uint64_t(segments) * 255) {
        Problem("%s: loops", what.c_str());
        break;
      }
      if (lastRun) *lastRun = b;
      prev = b;
      b = next;
    }
    return blocks;
  }
};

}  // namespace

std::vector<std::string> CheckArchive(const std::vector<uint8_t>& bytes,
                                      const FacePtr<EncryptedArchiveFs>& fs) {
  Checker c{bytes, 0, {}, {}};
  if (bytes.size() < 0x101000 || (bytes.size() - 4096) % 0x100000 != 0) {
    c.Problem("file size %zu is not 4096 + n MiB", bytes.size());
    return c.problems;
  }
  c.segments = uint32_t((bytes.size() - 4096) / 0x100000);
  // Offset 48 of the header holds the segment count, and offset 52 must be zero.
  if (U32(bytes, 48) != c.segments) c.Problem("header segment count %u, file has %u", U32(bytes, 48), c.segments);
  if (U32(bytes, 52) != 0) c.Problem("update marker is %08x", U32(bytes, 52));
  c.owner.assign(size_t(c.segments) * 256, -1);

  // Assumes `fs` is an EncryptedArchiveFsImpl, since the chain list comes from its CollectChains.
  auto* impl = static_cast<EncryptedArchiveFsImpl*>(fs.get());
  const std::vector<ChainOwner> chains = impl->CollectChains();
  for (size_t i = 0; i < chains.size(); ++i) {
    const ChainOwner& chain = chains[i];
    const std::string what = "chain of '" + Narrow(chain.path.str()) + "'";
    uint32_t last = kNone;
    const uint64_t blocks = c.Walk(chain.firstBlock, int(i), what, &last);
    // Every chain except a key table starts with an 8-byte prefix in its first data block. All
    // ones passes; any other value must fit the walked blocks, for example at most 8192 for two
    // blocks.
    if (chain.kind != ChainOwner::KeyTable && c.Valid(chain.firstBlock) && blocks > 0) {
      const uint64_t prefix = U64(bytes, c.DataAt(chain.firstBlock));
      if (prefix != ~uint64_t(0) && prefix > blocks * 4096)
        c.Problem("%s: prefix %llu beyond its %llu blocks", what.c_str(), (unsigned long long)prefix,
                  (unsigned long long)blocks);
    }
  }
  // The free list takes the id after every chain, so its claims can be told apart from theirs.
  const int freeId = int(chains.size());
  uint32_t freeLast = kNone;
  // The header keeps the free list's head at 32, its tail at 36 and its block count at 44.
  const uint32_t head = U32(bytes, 32);
  const uint64_t freeBlocks = c.Walk(head, freeId, "free list", &freeLast);
  if (freeBlocks != U32(bytes, 44))
    c.Problem("free list holds %llu blocks, header says %u", (unsigned long long)freeBlocks, U32(bytes, 44));
  if (freeLast != U32(bytes, 36)) c.Problem("free list ends at %u, header tail is %u", freeLast, U32(bytes, 36));
  for (uint32_t s = 0; s < c.segments; ++s)
    for (uint32_t i = 0; i < 255; ++i)
      if (c.owner[(s << 8) | i] == -1) c.Problem("block %u belongs to nothing", (s << 8) | i);
  if (c.problems.size() > 20) c.problems.resize(20);
  return c.problems;
}

}  // namespace ArfsTest

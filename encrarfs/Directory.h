// The tree of entries held in memory, the listing format of a folder, and
// archive paths.
//
// A listing (the payload of a folder's chain) is a framework binary archive:
//   u32 child count, then per child in name order:
//   wide string name, u8 isDirectory, u64 creation, modification and access
//   time, u64 size, u32 attributes, u32 first block.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "encrarfs/Format.h"

namespace Io::EncrArFs {

struct Node {
  bool isDirectory = false;
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  uint64_t accessTime = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint32_t firstBlock = kNoBlock;

  // Not stored:
  bool listingLoaded = false;
  // 0 not open, -1 open by one writer, n > 0 open by n readers. Changed only
  // through SetOpenState, which keeps openBelow of the folders above right.
  int32_t openState = 0;
  // Entries below this folder whose openState is not 0. An open entry, and a
  // folder with open entries below it, is never moved, deleted or dropped, so
  // a stream may hold its entry's node for as long as it counts as open.
  uint32_t openBelow = 0;
  // A new file whose first content is still being written: it is not in its
  // folder's stored listing until its writer ends, so that a crash or a
  // failed store leaves no trace of it.
  bool pending = false;
  // A folder whose listing in memory differs from the one on the disk; the
  // file system writes it with the next commit of its group.
  enum Dirty : uint8_t { Clean = 0, AccessTimes = 1, Changed = 2 };
  uint8_t dirty = Clean;
  // A folder made in the current group: no stored listing names its chain
  // yet, so the chain may be written in place before anything is synced.
  bool freshChain = false;
  Node* parent = nullptr;  // null for the root
  BaseString name;         // empty for the root
  // Ordered by plain UTF-16 code units (case-sensitive).
  std::map<BaseString, std::unique_ptr<Node>> children;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Tears a deep tree down without recursing once per level.
  ~Node();

  Node* Child(const BaseString& childName) const;
  // Inserts child under its name and takes it over; returns it.
  Node* Adopt(std::unique_ptr<Node> child);
  // Removes a child from the map and hands it to the caller.
  std::unique_ptr<Node> Detach(const BaseString& childName);
  // Sets openState and counts the change in every folder above.
  void SetOpenState(int32_t state);
  // Whether this entry or anything below it is open.
  bool IsInUse() const noexcept { return openState != 0 || openBelow != 0; }
  // Components from the root to this node.
  std::vector<BaseString> PathComponents() const;
};

// Splits an archive path at each backslash. "" and a path that is one empty
// component both name the root and give no components.
std::vector<BaseString> SplitPath(const BaseString& path);

// The listing of a folder's children (pending ones left out).
Binary SerializeListing(const Node& folder);
// Replaces the folder's children by those of a listing; each child gets its
// listing unloaded and openState 0. A malformed listing raises 0xE7580064
// (on top of the framework's parse error where there is one).
void ParseListing(const Binary& listing, Node& folder);

}  // namespace Io::EncrArFs

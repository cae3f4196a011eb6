/*
 * Keeps the in-memory tree of archive entries and converts a folder's children to and from its
 * stored listing bytes. Nodes own their children through a name-ordered map and point back to
 * their parent. SetOpenState propagates open counts up the parent chain, which IsInUse reads.
 * SerializeListing and ParseListing are inverse over the non-pending children, and SplitPath turns
 * a backslash path into the components a caller walks through Child.
 */
#include "encrarfs/Directory.h"

#include "durev/Archive.h"
#include "durev/Error.h"
#include "encrarfs/Errors.h"

namespace Io::EncrArFs {

Node::~Node() {
  // Move every descendant into one list first, so that destroying them never
  // nests deeper than one level (a hostile archive may nest folders deeply).
  std::vector<std::unique_ptr<Node>> pending;
  for (auto& [childName, child] : children) pending.push_back(std::move(child));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // Grandchildren are queued before each popped node dies, so its own destructor finds an empty
    // map.
    for (auto& [childName, child] : node->children) pending.push_back(std::move(child));
    node->children.clear();
  }
}

Node* Node::Child(const BaseString& childName) const {
  auto it = children.find(childName);
  return it == children.end() ? nullptr : it->second.get();
}

Node* Node::Adopt(std::unique_ptr<Node> child) {
  child->parent = this;
  Node* raw = child.get();
  const BaseString key = raw->name;
  // An existing child of the same name is replaced and destroyed here.
  children[key] = std::move(child);
  return raw;
}

std::unique_ptr<Node> Node::Detach(const BaseString& childName) {
  auto it = children.find(childName);
  if (it == children.end()) return nullptr;
  std::unique_ptr<Node> child = std::move(it->second);
  children.erase(it);
  child->parent = nullptr;
  return child;
}

void Node::SetOpenState(int32_t state) {
  const bool was = openState != 0;
  const bool is = state != 0;
  openState = state;
  // Only a change between zero and non-zero touches the ancestors: readers going from 1 to 2 leave
  // them alone, while 0 to -1 adds one to each folder above.
  if (was == is) return;
  for (Node* above = parent; above != nullptr; above = above->parent) {
    if (is) ++above->openBelow;
    else --above->openBelow;
  }
}

std::vector<BaseString> Node::PathComponents() const {
  std::vector<BaseString> components;
  // The loop stops before the root, so its empty name is never included; for root, a, b this gives
  // b, a, which is reversed to a, b.
  for (const Node* n = this; n->parent != nullptr; n = n->parent) components.push_back(n->name);
  return {components.rbegin(), components.rend()};
}

std::vector<BaseString> SplitPath(const BaseString& path) {
  std::vector<BaseString> components;
  const std::u16string& s = path.str();
  size_t start = 0;
  while (true) {
    const size_t end = s.find(u'\\', start);
    // When no separator is left, end is npos and the substring takes the rest; "a\\" gives "a" and
    // one empty component.
    components.emplace_back(std::u16string_view(s).substr(start, end - start));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  if (components.size() == 1 && components.front().empty()) components.clear();
  return components;
}

Binary SerializeListing(const Node& folder) {
  WriteArchive out;
  uint32_t stored = 0;
  // The count must match the records written below, so pending children are skipped in both loops.
  for (const auto& [childName, child] : folder.children) stored += child->pending ? 0 : 1;
  out.WriteU32(stored);
  for (const auto& [childName, child] : folder.children) {
    if (child->pending) continue;
    out.WriteString(childName);
    out.WriteU8(child->isDirectory ? 1 : 0);
    out.WriteU64(child->creationTime);
    out.WriteU64(child->modificationTime);
    out.WriteU64(child->accessTime);
    out.WriteU64(child->size);
    out.WriteU32(child->attributes);
    out.WriteU32(child->firstBlock);
  }
  return out.Finish();
}

void ParseListing(const Binary& listing, Node& folder) {
  // The smallest child record: empty name, flag, four times, attributes, block.
  constexpr uint32_t kSmallestChild = 4 + 1 + 4 * 8 + 4 + 4;
  // Built apart so that a failed parse leaves the folder's current children in place.
  std::map<BaseString, std::unique_ptr<Node>> children;
  try {
    ReadArchive in(listing);
    const uint32_t count = in.ReadU32();
    // Caps the count by what the remaining bytes could hold (45 per record) before any allocation;
    // 90 bytes allow at most 2.
    if (count > in.Remaining() / kSmallestChild) ThrowCorrupted();
    for (uint32_t i = 0; i < count; ++i) {
      auto child = std::make_unique<Node>();
      child->name = in.ReadString();
      child->isDirectory = in.ReadU8() != 0;
      child->creationTime = in.ReadU64();
      child->modificationTime = in.ReadU64();
      child->accessTime = in.ReadU64();
      child->size = in.ReadU64();
      child->attributes = in.ReadU32();
      child->firstBlock = in.ReadU32();
      child->parent = &folder;
      // Names are unique in a folder; two records of one name would leave one
      // chain that nothing reaches.
      if (!children.emplace(child->name, std::move(child)).second) ThrowCorrupted();
    }
  } catch (Error& e) {
    if (e.GetCode() != ErrorCode::ArchiveCorrupted)
      AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Id::FsCorrupted);
    throw;
  }
  folder.children = std::move(children);
  folder.listingLoaded = true;
}

}  // namespace Io::EncrArFs

// What a round trip of a folder tree must keep, item by item: the type, a
// link's target, the modification time and the permission bits.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace TestSupport {

struct Kept {
  char type;           // 'd' folder, 'l' link, 'f' file
  std::string target;  // a link's target
  int64_t modified;    // seconds
  mode_t mode;         // permission bits; 0 for a link (its own bits mean nothing)
  bool operator==(const Kept&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Kept& k);

// Every item below root, by its path relative to root, links not followed.
std::map<std::string, Kept> Describe(const std::string& root, const std::string& rel = "");

}  // namespace TestSupport

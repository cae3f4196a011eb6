/*
 * Describes a folder tree as a sorted map from relative paths to Kept entries, so two trees can be
 * compared entry by entry and printed when they differ. Describe reads one folder, records each
 * entry with lstat, and recurses into subfolders, merging their maps into its own.
 */
#include "tests/support/TreeDescription.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

std::ostream& operator<<(std::ostream& out, const Kept& k) {
  // Prints the mode in octal and then switches the stream back to decimal for later output.
  return out << k.type << " '" << k.target << "' " << k.modified << " 0" << std::oct << k.mode
             << std::dec;
}

std::map<std::string, Kept> Describe(const std::string& root, const std::string& rel) {
  std::map<std::string, Kept> out;
  DIR* dir = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  // A folder that cannot be opened adds no entries and is not an error.
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st {};
    // lstat describes a link itself rather than what it points to. If lstat fails, st stays
    // zeroed, so the entry is listed as 'f' with mode 0.
    lstat(full.c_str(), &st);
    Kept k{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', "", st.st_mtime,
           static_cast<mode_t>(st.st_mode & 07777)};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      // readlink does not add a terminator, so its count sets the length; a failed read gives an
      // empty target.
      k.target.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
      k.mode = 0;
    }
    out[path] = k;
    if (S_ISDIR(st.st_mode)) out.merge(Describe(root, path));
  }
  closedir(dir);
  return out;
}

}  // namespace TestSupport

/*
 * Converts item paths between the archive form with '\' separators and disk byte paths, rejects
 * archive names that would leave their folder, and turns statx results into items and byte counts
 * into the dialog's KiB.
 */
#include "safearchive/WorkingThreadPaths.h"

#include <fcntl.h>

#include <algorithm>

#include "durev/DiskNames.h"
#include "safearchive/RecursiveWorker.h"

namespace SafeArchive {

BaseString JoinArchivePath(const BaseString& folder, const BaseString& relative) {
  if (folder.empty()) return relative;
  std::u16string out = folder.str();
  // Folder "A" and relative "b\c" give "A\b\c"; folder "A\" gives "A\b\c" too.
  if (out.back() != u'\\') out += u'\\';
  out += relative.str();
  return out;
}

BaseString ArchiveParent(const BaseString& path) {
  const size_t at = path.str().rfind(u'\\');
  // "a\b\c" gives "a\b"; "a" gives the empty root path.
  return at == std::u16string::npos ? BaseString() : BaseString(path.str().substr(0, at));
}

std::string JoinDiskPath(const BaseString& folder, const BaseString& relative) {
  std::u16string wide = relative.str();
  std::replace(wide.begin(), wide.end(), u'\\', u'/');
  std::string rel = DiskNames::ToDisk(wide);
  if (folder.empty()) return rel;
  // Only relative's separators are turned; folder is converted as it stands.
  std::string out = DiskNames::ToDisk(folder.str());
  if (out.back() != '/') out += '/';
  return out + rel;
}

std::string DiskParent(const std::string& path) {
  const size_t at = path.rfind('/');
  if (at == std::string::npos) return ".";
  // "/a" gives "/", "/a/b" gives "/a", and "a" gives ".".
  if (at == 0) return "/";
  return path.substr(0, at);
}

bool IsSafeItemPath(const BaseString& relative) {
  const std::u16string& s = relative.str();
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(s.find(u'\\', start), s.size());
    const std::u16string_view part(s.data() + start, end - start);
    // An empty path, a leading or trailing '\' or a doubled '\' each give an empty component.
    if (part.empty() || part == u"." || part == u"..") return false;
    // The view's explicit length of 2 keeps the NUL in the set; a plain literal would end at it.
    if (part.find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string_view::npos) {
      return false;
    }
    if (end == s.size()) return true;
    start = end + 1;
  }
}

uint32_t DiskAttributes(mode_t mode, const std::string& name) {
  return AttributesOfMode(static_cast<uint32_t>(mode), !name.empty() && name[0] == '.');
}

namespace {
// Times before 1970 do not fit the unsigned field; they count as 1970.
uint64_t Seconds(int64_t s) { return s < 0 ? 0 : static_cast<uint64_t>(s); }
}  // namespace

EntryInfo EntryFromStatx(const struct statx& st) {
  EntryInfo info;
  info.isDirectory = S_ISDIR(st.stx_mode);
  info.size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
  info.modificationTime = Seconds(st.stx_mtime.tv_sec);
  info.accessTime = Seconds(st.stx_atime.tv_sec);
  info.creationTime =
      (st.stx_mask & STATX_BTIME) != 0 ? Seconds(st.stx_btime.tv_sec) : info.modificationTime;
  return info;
}

uint32_t SizeInKiB(uint64_t bytes) {
  const uint64_t kib = bytes / 1024;
  // 1023 bytes give 0 and 2048 give 2; more than UINT32_MAX KiB is clamped.
  return kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
}

}  // namespace SafeArchive

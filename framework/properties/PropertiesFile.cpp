// PersistentProperties over an INI-style file (UTF-8):
//   # comment            ; comment
//   [Tolmarine\1.0]                   one section per property path
//   InstallDir=/opt/tolmarine         unquoted text: a string, trimmed
//   Name="text with \"escapes\"\n"    quoted string (\\ \" \n \r \t \xHH)
//   Count=dword:0000000a              number (hex)
//   Blob=hex:0a0b0c                   binary (hex pairs; ',' and spaces ignored)
//   Window=qword:00000000deadbeef     handle (hex)
//   @=...                             the unnamed (default) value
//   "odd=name"=...                    a quoted name where the plain form cannot hold it
// A change rewrites only the line of its name (comments and other sections
// stay), under a lock file, and replaces the file by rename so that readers
// never see half a file. Lines that cannot be read are kept and otherwise
// ignored.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Properties.h"

namespace {

// Raised for any file-system failure while writing, with the errno value.
[[noreturn]] void WriteFail(const std::string& file, int err) {
  throw Error::Internal("shared", ErrorCode::Internal, "prop-write(%s,%d)", file.c_str(), err);
}

// Strips spaces, tabs and '\r', so lines of files with CRLF endings read like LF ones.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverse of Unquote: other control bytes and DEL become \xHH, while bytes from 0x80 up are
// copied, so UTF-8 text passes through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          Bytes::AppendHex(out, &c, 1);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool Unquote(std::string_view s, size_t& pos, std::string& out) {
  // Skips the opening quote at s[pos].
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character is a broken escape.
    if (pos >= s.size()) return false;
    const char e = s[pos++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (pos + 2 > s.size()) return false;
        const int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        // Example: "\x0a" gives hi 0 and lo 10, one byte 0x0A.
        out += char(hi << 4 | lo);
        pos += 2;
        break;
      }
      default: return false;
    }
  }
  // Reached only when the closing quote is missing.
  return false;
}

// maxDigits bounds the result: 8 digits fit 32 bits and 16 fit 64, so the shifts never lose bits.
// Empty text fails.
bool ParseHex(std::string_view s, size_t maxDigits, uint64_t& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    out = out << 4 | uint64_t(d);
  }
  return true;
}

// Names that would be misread in plain form are quoted: "@" itself, those holding '=', quotes,
// backslashes or line breaks, those starting like a header or comment, and those with edge
// whitespace.
std::string FormatName(const BaseString& name) {
  const std::string n = name.ToUtf8();
  if (n.empty()) return "@";
  const bool plain = n != "@" && n.find_first_of("=\"\r\n\\") == std::string::npos &&
                     n[0] != '[' && n[0] != '#' && n[0] != ';' && Trim(n) == n;
  return plain ? n : Quote(n);
}

}  // namespace

// ---- one line --------------------------------------------------------------

namespace {

// Name and value of an entry line; false for blank lines, comments, section
// headers and lines that cannot be read.
template <class ItemT>
bool ParseEntry(std::string_view line, BaseString& name, ItemT& item) {
  const std::string t = Trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return false;
  size_t pos = 0;
  std::string rawName;
  if (t[0] == '"') {
    // After a quoted name only blanks may precede '='.
    if (!Unquote(t, pos, rawName)) return false;
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos >= t.size() || t[pos] != '=') return false;
  } else {
    // The first '=' splits the line, so a plain name cannot hold '=' while the value may.
    pos = t.find('=');
    if (pos == std::string::npos) return false;
    rawName = Trim(std::string_view(t).substr(0, pos));
    // A plain "@" is the unnamed value; a quoted "@" keeps the character.
    if (rawName == "@") rawName.clear();
  }
  const std::string value = Trim(std::string_view(t).substr(pos + 1));
  name = BaseString::FromUtf8(rawName);
  item = ItemT();
  if (!value.empty() && value[0] == '"') {
    size_t p = 0;
    std::string s;
    // Text after the closing quote makes the whole line unreadable.
    if (!Unquote(value, p, s) || p != value.size()) return false;
    item.type = Properties::String;
    item.string = BaseString::FromUtf8(s);
  } else if (value.rfind("dword:", 0) == 0) {
    uint64_t v;
    if (!ParseHex(std::string_view(value).substr(6), 8, v)) return false;
    item.type = Properties::Number;
    // At most 8 digits were accepted, so the narrowing keeps every bit.
    item.number = uint32_t(v);
  } else if (value.rfind("qword:", 0) == 0) {
    if (!ParseHex(std::string_view(value).substr(6), 16, item.handle)) return false;
    item.type = Properties::Handle;
  } else if (value.rfind("hex:", 0) == 0) {
    std::string bytes;
    int pending = -1;
    // Example: "hex:0a, 0b" gives bytes 0x0A 0x0B; an odd number of digits fails below.
    for (char c : std::string_view(value).substr(4)) {
      if (c == ',' || c == ' ' || c == '\t') continue;
      const int d = HexDigit(c);
      if (d < 0) return false;
      if (pending < 0) {
        pending = d;
      } else {
        bytes += char(pending << 4 | d);
        pending = -1;
      }
    }
    if (pending >= 0) return false;
    item.type = Properties::BinaryData;
    item.binary = Binary::FromString(bytes);
  } else {
    // Only values without a recognised prefix land here; "dword:zz" fails above instead of
    // becoming a string.
    item.type = Properties::String;
    item.string = BaseString::FromUtf8(value);
  }
  return true;
}

template <class ItemT>
std::string FormatEntry(const BaseString& name, const ItemT& item) {
  std::string v;
  switch (item.type) {
    // Strings are always quoted when written, so edge whitespace, '#' and escapes survive the
    // round trip.
    case Properties::String: v = Quote(item.string.ToUtf8()); break;
    case Properties::Number: v = "dword:" + Bytes::HexNumber(item.number, 8); break;
    case Properties::Handle: v = "qword:" + Bytes::HexNumber(item.handle, 16); break;
    case Properties::BinaryData: {
      v = "hex:" + Bytes::Hex(item.binary.GetData(), item.binary.GetSize());
      break;
    }
    case Properties::None: break;
  }
  return FormatName(name) + "=" + v;
}

// ---- the file ----------------------------------------------------------------

bool IsHeader(const std::string& line, std::string* section) {
  // Any trimmed bracketed line is a header; "[]" names the empty section.
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  if (section) *section = t.substr(1, t.size() - 2);
  return true;
}

// A missing or unreadable file gives no lines, so edits then start from an empty file. getline
// removes '\n' only; '\r' is left for Trim.
std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// [begin, end) of the section's body; begin == npos when the section is missing.
std::pair<size_t, size_t> SectionBody(const std::vector<std::string>& lines,
                                      const std::string& section) {
  std::string s;
  // The first header with the name wins; the body ends at the next header or the end of the file.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsHeader(lines[i], &s) && s == section) {
      size_t end = i + 1;
      while (end < lines.size() && !IsHeader(lines[end], nullptr)) ++end;
      return {i + 1, end};
    }
  }
  return {std::string::npos, std::string::npos};
}

template <class Items>
void ParseSection(const std::vector<std::string>& lines, const std::string& section, Items& out) {
  // Cleared first, so a missing section yields an empty set.
  out.clear();
  auto [begin, end] = SectionBody(lines, section);
  if (begin == std::string::npos) return;
  for (size_t i = begin; i < end; ++i) {
    BaseString name;
    typename Items::mapped_type item;
    if (ParseEntry(lines[i], name, item)) out[name] = std::move(item);  // last one wins
  }
}

// Runs edit on the file's lines under the lock file and writes the result by
// rename; returns the lines written.
template <class F>
std::vector<std::string> EditFile(const std::string& file, bool userFile, F&& edit) {
  const std::string dir = file.substr(0, file.rfind('/'));
  // Only for the user file: the two directory levels above it are created with 0700, and failures
  // such as an existing directory are ignored.
  if (userFile && !dir.empty()) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    if (!parent.empty()) mkdir(parent.c_str(), 0700);
    mkdir(dir.c_str(), 0700);
  }
  const std::string lockPath = file + ".lock";
  // A separate lock file is needed because the target is replaced by rename; a lock on the
  // target's inode would not cover the new file.
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) WriteFail(file, errno);
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } closeLock{lockFd};
  // Blocks until other writers finish; EINTR retries, other errors throw.
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) WriteFail(file, errno);
  }
  // Read under the lock, so the edit applies to the latest file, including changes from other
  // processes.
  std::vector<std::string> lines = ReadLines(file);
  edit(lines);
  std::string text;
  // Every line gets a '\n', so the result always ends with a newline.
  for (auto& l : lines) text += l + "\n";

  mode_t mode = 0600;
  struct stat st{};
  // An existing file keeps its permission bits; a new one gets 0600.
  if (stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = file + ".XXXXXX";
  // The temporary file lives in the same directory, so rename replaces the target atomically on
  // one file system.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) WriteFail(file, errno);
  bool ok = fchmod(fd, mode) == 0;
  // Loops over partial writes; a write returning 0 counts as failure so the loop cannot spin.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
    // A failed rename reports its own errno; an earlier failure reports the saved one. The
    // temporary file is removed either way.
    const int e = ok ? errno : err;
    unlink(tmp.c_str());
    WriteFail(file, e);
  }
  return lines;
}

std::string HomeFolder() {
  // HOME first, then the password database, then "/" as a last resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

std::string PersistentProperties::UserFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  const std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : HomeFolder() + "/.config";
  return base + "/tolmarine/properties.ini";
}

std::string PersistentProperties::MachineFile() {
  std::string base = "/etc/xdg";
  if (const char* dirs = secure_getenv("XDG_CONFIG_DIRS"); dirs && dirs[0] == '/') {
    // Only the first entry of the colon-separated list is used.
    base = std::string(dirs).substr(0, std::string(dirs).find(':'));
  }
  return base + "/tolmarine/properties.ini";
}

void PersistentProperties::Open(const BaseString& path, bool machine) {
  OpenFile(machine ? MachineFile() : UserFile(), path);
}

void PersistentProperties::OpenFile(const std::string& file, const BaseString& section) {
  std::lock_guard lock(mutex_);
  file_ = file;
  section_ = section;
  opened_ = true;
  // The section is read at once; a missing file or section gives an empty set.
  ParseSection(ReadLines(file_), section_.ToUtf8(), items_);
}

void PersistentProperties::Reload() {
  std::lock_guard lock(mutex_);
  if (opened_) ParseSection(ReadLines(file_), section_.ToUtf8(), items_);
}

void PersistentProperties::StoreOne(const BaseString& name, const Item* item) {
  // A store needs a file and section from Open or OpenFile first.
  if (!opened_) throw Error::Internal("shared", ErrorCode::Internal, "prop-not-open");
  const std::string section = section_.ToUtf8();
  auto lines = EditFile(file_, file_ == UserFile(), [&](std::vector<std::string>& lines) {
    auto [begin, end] = SectionBody(lines, section);
    // Deleting from a missing section changes nothing; a new value creates the section at the end,
    // after a blank separator line.
    if (begin == std::string::npos) {
      if (!item) return;
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(FormatEntry(name, *item));
      return;
    }
    // Starts at the header line, so with no entries a new one goes right below the header;
    // otherwise it goes after the last entry, ahead of trailing comments and blank lines.
    size_t lastEntry = begin - 1;
    bool replaced = false;
    for (size_t i = begin; i < end;) {
      BaseString n;
      Item parsed;
      if (ParseEntry(lines[i], n, parsed)) {
        if (n == name) {
          // The first line with the name is rewritten in place and later duplicates are removed;
          // on delete every line with the name goes.
          if (item && !replaced) {
            lines[i] = FormatEntry(name, *item);
            replaced = true;
          } else {
            lines.erase(lines.begin() + long(i));
            --end;
            continue;
          }
        }
        lastEntry = i;
      }
      ++i;
    }
    if (item && !replaced) lines.insert(lines.begin() + long(lastEntry + 1), FormatEntry(name, *item));
  });
  ParseSection(lines, section, items_);  // picks up other writers' changes too
}

// Replaces every entry of the section with items while keeping its comments, blank lines and
// unreadable lines.
void PersistentProperties::StoreAll(const Items& items) {
  if (!opened_) throw Error::Internal("shared", ErrorCode::Internal, "prop-not-open");
  const std::string section = section_.ToUtf8();
  EditFile(file_, file_ == UserFile(), [&](std::vector<std::string>& lines) {
    auto [begin, end] = SectionBody(lines, section);
    std::vector<std::string> body;
    for (auto& [name, item] : items) body.push_back(FormatEntry(name, item));
    if (begin == std::string::npos) {
      if (body.empty()) return;
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.insert(lines.end(), body.begin(), body.end());
      return;
    }
    // Keep comments and blank lines of the section, drop its entries.
    std::vector<std::string> kept;
    for (size_t i = begin; i < end; ++i) {
      BaseString n;
      Item parsed;
      if (!ParseEntry(lines[i], n, parsed)) kept.push_back(lines[i]);
    }
    while (!kept.empty() && Trim(kept.back()).empty()) kept.pop_back();
    kept.insert(kept.end(), body.begin(), body.end());
    if (end < lines.size()) kept.emplace_back();
    lines.erase(lines.begin() + long(begin), lines.begin() + long(end));
    lines.insert(lines.begin() + long(begin), kept.begin(), kept.end());
  });
}

/*
 * Implements an in-memory FileArchive for tests. A map from backslash-separated path to node holds
 * folders and file contents. The operations lock one recursive mutex, so a BeforeExtract hook can
 * call back into the fake while an operation holds it. Operations that change the map append a
 * line to the log. Operations that copy, move or delete go through CheckFault, which records the
 * calling thread and fires one-shot faults keyed by an entry's last component; OpenStream can also
 * arm a stream that fails on its second read. Archive-level members such as Open and Close raise
 * an internal error, while SetAttributes and SetTime ignore their arguments.
 */
#include "RecursiveFakeArchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace SafeArchiveTest {
namespace {

using SafeArchive::EntryInfo;

std::string Utf8(const BaseString& s) { return s.ToUtf8(); }

// An empty folder is the archive root, so no separator is added: Join("", "a") is "a", and
// Join("d", "a") is "d\\a".
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "\\" + name;
}

// A top-level entry has the empty root as its parent: Parent("a") is "", and Parent("d\\a") is
// "d".
std::string Parent(const std::string& path) {
  const size_t at = path.rfind('\\');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Callers pass '\\' for archive paths and '/' for disk paths.
std::string LastComponent(const std::string& path, char separator) {
  const size_t at = path.rfind(separator);
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Raises for operations the fake does not model, so a test fails visibly if the code under test
// calls one of them.
[[noreturn]] void Unused(const char* what) {
  throw Error::Internal("test", ErrorCode::Internal, "fake-unused(%s)", what);
}

// The stream the fake hands out: the entry's bytes in pieces of up to 3 bytes,
// so that copies have to loop.
class FakeStream final : public Object::Impl<FakeStream, SafeArchive::FileArchiveStream> {
 public:
  explicit FakeStream(Binary content, std::optional<Error> fault = std::nullopt)
      : content_(std::move(content)), fault_(std::move(fault)) {}
  uint32_t Read(uint32_t maxCount, Binary& data) override {
    // With a fault, the first Read still delivers its piece and every later Read throws, so part
    // of the content arrives before the failure. An empty content never reaches the fault.
    if (fault_ && at_ > 0) throw *fault_;
    // Pieces are at most 3 bytes, so a 7-byte entry comes as 3, 3 and 1.
    const uint32_t n = std::min({maxCount, 3u, content_.GetSize() - at_});
    data = content_.Sub(at_, n);
    at_ += n;
    return n;
  }
  bool IsEnd() override { return at_ >= content_.GetSize(); }
  void Rewind() override { at_ = 0; }
  void Skip(int64_t count) override {
    // Clamped to the content's size, so skipping past the end stops at the end.
    at_ = static_cast<uint32_t>(std::min<int64_t>(at_ + count, content_.GetSize()));
  }
  uint64_t GetPosition() override { return at_; }

 private:
  Binary content_;
  std::optional<Error> fault_;
  uint32_t at_ = 0;
};

}  // namespace

// Set-up methods write to the map directly and add no log line. Missing ancestors are created as
// well.
void FakeArchive::AddFolder(const std::string& path) {
  std::lock_guard lock(mutex_);
  MakeFolders(path);
}

void FakeArchive::AddFile(const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  MakeFolders(Parent(path));
  // Any existing entry at this path is replaced by the file, even a folder.
  nodes_[path] = Node{false, Binary::FromString(content)};
}

bool FakeArchive::Has(const std::string& path) {
  std::lock_guard lock(mutex_);
  return nodes_.count(path) != 0;
}

std::string FakeArchive::Content(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(path);
  // Returns a marker instead of throwing, so a test can compare the result directly.
  return it == nodes_.end() ? std::string("<missing>")
                            : std::string(it->second.content.AsStringView());
}

std::vector<std::string> FakeArchive::Paths() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Folders get a trailing backslash, which tells them apart from files in the list.
  for (const auto& [path, node] : nodes_) out.push_back(node.isDirectory ? path + "\\" : path);
  return out;
}

std::vector<std::string> FakeArchive::Log() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::set<std::thread::id> FakeArchive::Threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

// One error per name: a second call for the same name replaces the first error.
void FakeArchive::FailOn(const std::string& name, const Error& e) {
  std::lock_guard lock(mutex_);
  faults_.insert_or_assign(name, e);
}

// Runs with the mutex already held. It recurses toward the root first, so parents come before
// children, and the empty root ends the recursion. An existing file at one of these paths becomes
// a folder but keeps its content.
void FakeArchive::MakeFolders(const std::string& path) {
  if (path.empty()) return;
  MakeFolders(Parent(path));
  Node& node = nodes_[path];
  node.isDirectory = true;
}

void FakeArchive::FailReading(const std::string& name, const Error& e) {
  std::lock_guard lock(mutex_);
  readFaults_.insert_or_assign(name, e);
}

void FakeArchive::BeforeExtract(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  beforeExtract_ = std::move(hook);
}

// Runs with the mutex held. The thread is recorded before the check, so calls that fail are
// counted too. A fault matches by last component only, so "x.txt" fires for "a\\x.txt" or
// "b\\x.txt", whichever comes first. It is erased before being thrown, so it fires once.
void FakeArchive::CheckFault(const std::string& path) {
  threads_.insert(std::this_thread::get_id());
  auto it = faults_.find(LastComponent(path, '\\'));
  if (it == faults_.end()) return;
  Error e = it->second;
  faults_.erase(it);
  throw e;
}

void FakeArchive::Missing(const std::string& path) {
  Error e = Error::Internal("io", ErrorCode::Internal, "fake-missing(%s)", path.c_str());
  // The layer's text is what callers see as the cause, on top of the internal error.
  e.AddLayer(0xE7580064, u"File on disk or in archive does not exist.");
  throw e;
}

// The archive-level operations below lie outside what the fake models and raise through Unused.
SafeArchive::EncryptionMethod FakeArchive::ProbeArchive(const BaseString&, bool&,
                                                        SafeArchive::ArchiveId&,
                                                        std::vector<Binary>&) {
  Unused("probe");
}
void FakeArchive::Open(const BaseString&, const std::vector<SafeArchive::UserKey>&,
                       const BaseString&, bool, const SafeArchive::EncryptionMethod&) {
  Unused("open");
}
void FakeArchive::Close() { Unused("close"); }
void FakeArchive::DeleteOnClose() { Unused("delete-on-close"); }
bool FakeArchive::HasPassword() { Unused("has-password"); }
void FakeArchive::SetPassword(const BaseString&) { Unused("set-password"); }
std::vector<Binary> FakeArchive::GetUserKeys() { Unused("get-user-keys"); }
void FakeArchive::SetUserKeys(const std::vector<SafeArchive::UserKey>&,
                              const std::vector<Binary>&) {
  Unused("set-user-keys");
}
// These two accept and ignore their arguments, so code that copies attributes and times can run
// against the fake.
void FakeArchive::SetAttributes(const BaseString&, uint32_t) {}
void FakeArchive::SetTime(const BaseString&, uint32_t, uint64_t) {}
void FakeArchive::SetSignal(const FacePtr<SafeArchive::Signal>&) { Unused("set-signal"); }
SafeArchive::ArchiveId FakeArchive::GetArchiveId() { Unused("get-archive-id"); }

std::vector<EntryInfo> FakeArchive::ListDirectory(const BaseString& path) {
  std::lock_guard lock(mutex_);
  const std::string folder = Utf8(path);
  // The empty path is the root and always exists; any other path must be a folder.
  if (!folder.empty() && (!nodes_.count(folder) || !nodes_[folder].isDirectory)) Missing(folder);
  std::vector<EntryInfo> out;
  for (const auto& [p, node] : nodes_) {
    // Only direct children pass: for folder "d", "d\\a" is listed, while "d\\a\\b" and "d" itself
    // are skipped.
    if (Parent(p) != folder || p == folder) continue;
    EntryInfo info;
    info.isDirectory = node.isDirectory;
    info.name = Wide(LastComponent(p, '\\'));
    info.size = node.content.GetSize();
    // Folders and files each get one fixed attribute value, with no other attributes.
    info.attributes = node.isDirectory ? 0x10 : 0x80;
    out.push_back(info);
  }
  return out;  // the map's order is name order for the children of one folder
}

// Unlike ListDirectory, this leaves attributes unset and does not treat the empty path as the
// root.
EntryInfo FakeArchive::GetFileInfo(const BaseString& path) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) Missing(p);
  EntryInfo info;
  info.isDirectory = it->second.isDirectory;
  info.name = Wide(LastComponent(p, '\\'));
  info.size = it->second.content.GetSize();
  return info;
}

bool FakeArchive::Exists(const BaseString& path) {
  std::lock_guard lock(mutex_);
  // The empty path is the root, which always exists.
  return path.empty() || nodes_.count(Utf8(path)) != 0;
}

bool FakeArchive::IsDirectory(const BaseString& path) {
  std::lock_guard lock(mutex_);
  // The root is a folder. Any other missing path raises the missing-file error instead of
  // returning false.
  if (path.empty()) return true;
  auto it = nodes_.find(Utf8(path));
  if (it == nodes_.end()) Missing(Utf8(path));
  return it->second.isDirectory;
}

void FakeArchive::CreateDirectory(const BaseString& path, bool createParents) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  const std::string parent = Parent(p);
  // Without createParents, only the immediate parent is checked, and a missing parent raises the
  // missing-file error. With createParents, MakeFolders fills in every ancestor.
  if (!parent.empty() && !nodes_.count(parent) && !createParents) Missing(parent);
  // An existing entry, folder or file, is refused.
  if (nodes_.count(p)) {
    throw Error::Internal("io", ErrorCode::Internal, "fake-exists(%s)", p.c_str());
  }
  MakeFolders(p);
  // One log line is written even when parents were created along the way.
  log_.push_back("mkdir " + p);
}

void FakeArchive::RemoveDirectory(const BaseString& path) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  // The fault is checked before existence, so an injected error wins over a missing folder.
  CheckFault(p);
  auto it = nodes_.find(p);
  if (it == nodes_.end() || !it->second.isDirectory) Missing(p);
  // Any direct child, file or folder, makes the folder count as not empty.
  for (const auto& [other, node] : nodes_) {
    if (Parent(other) == p) {
      throw Error::Internal("io", ErrorCode::Internal, "fake-not-empty(%s)", p.c_str());
    }
  }
  nodes_.erase(it);
  log_.push_back("rmdir " + p);
}

void FakeArchive::StoreFile(const BaseString& diskPath, const BaseString& archiveFolder,
                            bool overwrite) {
  std::lock_guard lock(mutex_);
  const std::string disk = Utf8(diskPath);
  // The entry is named after the disk file's last '/' component: disk "/t/a.txt" stored into
  // "docs" becomes "docs\\a.txt".
  const std::string target = Join(Utf8(archiveFolder), LastComponent(disk, '/'));
  CheckFault(target);
  if (nodes_.count(target) && !overwrite) {
    throw Error::Internal("io", ErrorCode::Internal, "fake-exists(%s)", target.c_str());
  }
  // The whole disk file is read before the map changes, so a failed open leaves the archive as it
  // was. The error carries errno as its code and errno's text.
  const int fd = ::open(disk.c_str(), O_RDONLY);
  if (fd < 0) {
    Error e(static_cast<uint32_t>(errno), Wide(std::strerror(errno)));
    e.AddLayer(0xE7580064, u"Access denied to source file.");
    throw e;
  }
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Missing parent folders of the target are created, unlike in WriteFromStream.
  MakeFolders(Parent(target));
  nodes_[target] = Node{false, Binary::FromString(content)};
  log_.push_back("store " + target);
}

void FakeArchive::ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                              bool overwrite) {
  std::lock_guard lock(mutex_);
  const std::string source = Utf8(archivePath);
  // The order is fault, then hook, then lookup, so a hook can delete or change the entry before it
  // is read.
  CheckFault(source);
  if (beforeExtract_) beforeExtract_(source);
  auto it = nodes_.find(source);
  if (it == nodes_.end() || it->second.isDirectory) Missing(source);
  // The disk file is the folder, a '/', and the entry's last component: "docs\\a.txt" extracted
  // into "/out" gives "/out/a.txt".
  const std::string disk = Utf8(diskFolder) + "/" + LastComponent(source, '\\');
  // Without overwrite, O_EXCL makes an existing disk file an error; with overwrite, the file is
  // truncated. New files get mode 0600, before the umask applies.
  const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL), 0600);
  if (fd < 0) {
    Error e(static_cast<uint32_t>(errno), Wide(std::strerror(errno)));
    e.AddLayer(0xE7580064, u"Target file cannot be opened for write.");
    throw e;
  }
  const Binary& content = it->second.content;
  // One write call must write the whole content. Anything less raises fake-short-write after the
  // descriptor is closed, and no log line is added.
  const bool complete =
      ::write(fd, content.GetData(), content.GetSize()) == static_cast<ssize_t>(content.GetSize());
  ::close(fd);
  if (!complete) throw Error::Internal("io", ErrorCode::Internal, "fake-short-write");
  log_.push_back("extract " + source);
}

// Only files can be deleted: a folder raises the missing-file error.
void FakeArchive::DeleteFile(const BaseString& path) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  CheckFault(p);
  auto it = nodes_.find(p);
  if (it == nodes_.end() || it->second.isDirectory) Missing(p);
  nodes_.erase(it);
  log_.push_back("delete " + p);
}

// Only the MoveToPath mode is modeled. The source must exist, the target must not, and the
// target's parent must exist unless it is the root.
void FakeArchive::Move(const BaseString& source, const BaseString& target, uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (mode != SafeArchive::MoveToPath) Unused("move-mode");
  const std::string from = Utf8(source);
  const std::string to = Utf8(target);
  CheckFault(from);
  if (!nodes_.count(from)) Missing(from);
  if (nodes_.count(to)) {
    throw Error::Internal("io", ErrorCode::Internal, "fake-exists(%s)", to.c_str());
  }
  if (!Parent(to).empty() && !nodes_.count(Parent(to))) Missing(Parent(to));
  std::map<std::string, Node> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // The prefix from plus "\\" moves everything under the entry and keeps a sibling such as "d2"
    // in place when "d" moves. Moving "d" to "e" turns "d\\a" into "e\\a".
    if (it->first == from || it->first.rfind(from + "\\", 0) == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // The moved nodes are collected apart and erased first, then merged back under their new names
  // in one step.
  nodes_.merge(moved);
  log_.push_back("move " + from + " -> " + to);
}

FacePtr<SafeArchive::FileArchiveStream> FakeArchive::OpenStream(const BaseString& path) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  CheckFault(p);
  // Same order as ExtractFile: fault, hook, then lookup.
  if (beforeExtract_) beforeExtract_(p);
  auto it = nodes_.find(p);
  if (it == nodes_.end() || it->second.isDirectory) Missing(p);
  log_.push_back("read " + p);
  std::optional<Error> fault;
  // A read fault armed for this name is taken out of readFaults_ and given to this stream only, so
  // the next stream on that name reads normally.
  if (auto f = readFaults_.find(LastComponent(p, '\\')); f != readFaults_.end()) {
    fault = f->second;
    readFaults_.erase(f);
  }
  return MakeObject<FakeStream>(it->second.content, std::move(fault));
}

// The expected length is ignored.
void FakeArchive::WriteFromStream(const BaseString& path,
                                  const FacePtr<SafeArchive::FileArchiveStream>& source, uint64_t,
                                  bool overwrite) {
  std::lock_guard lock(mutex_);
  const std::string p = Utf8(path);
  CheckFault(p);
  if (nodes_.count(p) && !overwrite) {
    throw Error::Internal("io", ErrorCode::Internal, "fake-exists(%s)", p.c_str());
  }
  // Unlike StoreFile, a missing parent folder raises an error instead of being created.
  if (!Parent(p).empty() && !nodes_.count(Parent(p))) Missing(Parent(p));
  Binary all;
  // The source is read to its end before the map changes, so a read that throws leaves the
  // existing entry untouched.
  while (!source->IsEnd()) {
    Binary piece;
    // A FakeStream source still yields at most 3 bytes per call, however much is asked for.
    source->Read(0x100000, piece);
    all.Append(piece);
  }
  nodes_[p] = Node{false, all};
  log_.push_back("write " + p);
}

}  // namespace SafeArchiveTest

#include "tools/safearchive/Session.h"

#include "tools/safearchive/Dialogs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "durev/DiskNames.h"
#include "safearchive/FileArchiveCache.h"
#include "tools/safearchive/InUse.h"
#include "tools/safearchive/KeyFiles.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"
#include "tools/safearchive/Service.h"

namespace Tool {

Host::Host() {
  static ::Host::LoadedModule* module = new ::Host::LoadedModule(::Host::DefaultModulePath());
  (void)module;
}

void Host::MissingClass(const char16_t* clsid) {
  throw Error(ErrorCode::Internal,
              Msg::Text(Msg::Id::ToolModuleLacks, {Arg(Narrow(clsid))}));
}

Invocation::~Invocation() = default;

Tool::Host& Invocation::Module() {
  if (!host_) {
    host_ = std::make_unique<Tool::Host>();
    // What the module asks on its own is asked as the command line says,
    // not in a window because a display happens to be there.
    ChooseDialogs(CreateDialogs(*this, UiFrom(options)));
  }
  return *host_;
}

BaseString InnerPath(const std::string& typed) {
  // Parts are cut at the bytes '/' and '\' (never inside a UTF-8 sequence) and
  // each part takes the form add gives a disk name, so that any name the disk
  // allows can be typed (a '\' inside a name cannot: it separates parts here).
  std::u16string out;
  size_t start = 0;
  while (start <= typed.size()) {
    size_t end = typed.find_first_of("/\\", start);
    if (end == std::string::npos) end = typed.size();
    const std::string part = typed.substr(start, end - start);
    if (part == "." || part == "..")
      throw Cli::UsageError(Say(Msg::Id::ToolDotNames, {Arg(typed)}));
    if (part.find('\0') != std::string::npos)
      throw Cli::UsageError(Say(Msg::Id::ToolNulInName, {Arg(typed)}));
    if (!part.empty()) {
      if (!out.empty()) out += u'\\';
      out += DiskNames::FromDisk(part).str();
    }
    start = end + 1;
  }
  return BaseString(out);
}

std::string ShowInner(const BaseString& inner) {
  std::u16string s = inner.str();
  for (auto& c : s)
    if (c == u'\\') c = u'/';
  return "/" + DiskNames::ToDisk(s);
}

BaseString InnerName(const BaseString& inner) {
  const auto& s = inner.str();
  const size_t cut = s.rfind(u'\\');
  return cut == std::u16string::npos ? inner : BaseString(s.substr(cut + 1));
}

BaseString InnerParent(const BaseString& inner) {
  const auto& s = inner.str();
  const size_t cut = s.rfind(u'\\');
  return cut == std::u16string::npos ? BaseString() : BaseString(s.substr(0, cut));
}

BaseString JoinInner(const BaseString& folder, const BaseString& name) {
  if (folder.empty()) return name;
  return folder + BaseString(u"\\") + name;
}

OverwritePolicy::OverwritePolicy(const Cli::Options& options) {
  const std::string mode = options.Get("overwrite");
  if (mode.empty()) {
    mode_ = StdinIsTerminal() ? Ask : Never;
  } else if (mode == "ask") {
    mode_ = StdinIsTerminal() ? Ask : Never;
  } else if (mode == "all") {
    mode_ = All;
  } else if (mode == "skip") {
    mode_ = SkipAll;
  } else {
    throw Cli::UsageError(Say(Msg::Id::ToolOverwriteMode, {Arg(mode)}));
  }
}

OverwritePolicy::Decision OverwritePolicy::Decide(const std::string& target) {
  switch (mode_) {
    case All: return Overwrite;
    case SkipAll: return Skip;
    case Never: return Fail;
    case Ask: break;
  }
  for (;;) {
    const std::string answer =
        AskLine(Say(Msg::Id::ToolOverwriteQuestion, {Arg(DiskNames::Printable(target, false))}));
    const char c = answer.empty() ? 0 : static_cast<char>(answer[0] | 0x20);
    switch (c) {
      case 'y': return Overwrite;
      case 'n': return Skip;
      case 'a': mode_ = All; return Overwrite;
      case 's': mode_ = SkipAll; return Skip;
      case 'q': throw Error(ErrorCode::Cancelled, BaseString());
      default: break;
    }
  }
}

FacePtr<SafeArchive::FileArchive> NewArchiveObject(Invocation& call) {
  return call.Module().Create<SafeArchive::FileArchive>(SafeArchive::kFileArchiveClsid);
}

void ApplyPassphraseOptions(const Cli::Options& o) {
  if (o.Has("passphrase-file") && o.Has("passphrase-fd"))
    throw Cli::UsageError(
        Say(Msg::Id::ToolOnlyOneOf, {Arg("passphrase-file"), Arg("passphrase-fd")}));
  int fd = -1;
  if (o.Has("passphrase-fd")) {
    fd = static_cast<int>(Cli::ParseNumber(o.Get("passphrase-fd"), "--passphrase-fd"));
  } else if (o.Has("passphrase-file")) {
    const std::string file = o.Get("passphrase-file");
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      throw Error(ErrorCode::Internal,
                  DiskNames::FromDisk(Say(Msg::Id::ToolCannotOpenPassphraseFile, {Arg(file)}) +
                                      ": " + std::strerror(err)));
    }
  }
  // The identity store reads the answer to its user check from there.
  if (fd >= 0) ::setenv("SAFEARCHIVE_PASSPHRASE_FD", std::to_string(fd).c_str(), 1);
}

namespace {

[[noreturn]] void NoCredentials(const std::string& path, const std::string& why) {
  Error e(ErrorCode::AuthenticationFailed,
          Msg::Text(Msg::Id::FsAuthenticationFailed));
  e.AddLayer(ErrorCode::AuthenticationFailed,
             Msg::Text(Msg::Id::ToolNoCredentials, {Arg(path), Arg(why)}));
  throw e;
}

}  // namespace

namespace {

void WarnIfRepairedInMemory(SafeArchive::FileArchive& archive, const std::string& path) {
  // Opened once per run, so this is said once.
  if (archive.GetReadOnlyReason() == 2) {
    Note(Say(Msg::Id::ToolRepairedInMemory, {Arg(path)}));
  }
}

using UserKeys = std::vector<SafeArchive::UserKey>;

// Opens the archive at widePath (shown as path) with the call's credentials:
// --identity, --password-file, --password-fd; else, when the archive holds
// the user's own key, that key through usersCache() (null when the user could
// not be verified); else a password typed at the terminal. An unencrypted
// archive needs nothing. open(keys, password) makes the open itself; it is
// retried while another process holds the archive.
FacePtr<SafeArchive::FileArchive> OpenWith(
    Invocation& call, const std::string& path, const BaseString& widePath,
    const std::function<FacePtr<SafeArchive::FileArchiveCache>()>& usersCache,
    const std::function<FacePtr<SafeArchive::FileArchive>(const UserKeys&, const BaseString&)>& open) {
  const auto& o = call.options;
  const int sources = int(o.Has("identity")) + int(o.Has("password-file")) + int(o.Has("password-fd"));
  if (sources > 1)
    throw Cli::UsageError(Say(Msg::Id::ToolOnlyOneCredential));

  UserKeys keys;
  Password password;
  if (o.Has("identity")) {
    keys = ReadIdentityFile(call, o.Get("identity"));
  } else if (o.Has("password-file")) {
    password = ReadPasswordFile(o.Get("password-file"));
  } else if (o.Has("password-fd")) {
    password = ReadPasswordFd(static_cast<int>(Cli::ParseNumber(o.Get("password-fd"), "--password-fd")));
  } else {
    // Nothing given: look at the header first, so that an unencrypted archive
    // needs nothing and the question is asked only when it can be answered.
    bool hasPassword = false;
    SafeArchive::ArchiveId id{};
    std::vector<Binary> keyIds;
    const auto method = NewArchiveObject(call)->ProbeArchive(widePath, hasPassword, id, keyIds);
    // An archive made with the user's own key (its key slot has no
    // identifier) opens with that key once the user check passes; when the
    // user is not verified, the backup password is asked as for any archive.
    const bool holdsUsersKey =
        std::any_of(keyIds.begin(), keyIds.end(), [](const Binary& k) { return k.IsEmpty(); });
    if (method.cipher != SafeArchive::CipherNone && holdsUsersKey) {
      // The user check reads its answer here (a service asks this process).
      ApplyPassphraseOptions(o);
      if (FacePtr<SafeArchive::FileArchive> mine =
              usersCache()->OpenArchive(widePath, false, BaseString(), {}, false)) {
        return mine;
      }
    }
    if (method.cipher != SafeArchive::CipherNone) {
      if (!hasPassword) NoCredentials(path, Say(Msg::Id::ToolOpensWithKey));
      if (!StdinIsTerminal()) NoCredentials(path, Say(Msg::Id::ToolNoPasswordGiven));
      password = PromptPassword(Say(Msg::Id::ToolPasswordFor, {Arg(path)}), false);
    }
  }
  FacePtr<SafeArchive::FileArchive> archive;
  RetryWhileInUse(path, Cli::WaitSeconds(o), [&] { archive = open(keys, password.Wide()); });
  WarnIfRepairedInMemory(*archive, path);
  return archive;
}

FacePtr<SafeArchive::FileArchive> OpenWithCredentials(Invocation& call, const std::string& path) {
  auto archive = NewArchiveObject(call);
  const BaseString widePath = DiskNames::FromDisk(path);
  return OpenWith(
      call, path, widePath,
      [&] {
        return call.Module().Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
      },
      [&](const UserKeys& keys, const BaseString& password) {
        archive->Open(widePath, keys, password, false, SafeArchive::EncryptionMethod{});
        return archive;
      });
}

}  // namespace

FacePtr<SafeArchive::FileArchive> OpenIntoService(Invocation& call,
                                                  SafeArchive::FileArchiveCache& cache,
                                                  const std::string& path) {
  const BaseString widePath = DiskNames::FromDisk(AbsolutePath(path));
  return OpenWith(
      call, path, widePath, [&] { return FacePtr<SafeArchive::FileArchiveCache>(&cache); },
      [&](const UserKeys& keys, const BaseString& password) {
        return cache.OpenWithCredentials(widePath, keys, password);
      });
}

FacePtr<SafeArchive::FileArchive> OpenArchive(Invocation& call, const std::string& path) {
  return About(path, [&] {
    if (FacePtr<SafeArchive::FileArchiveCache> cache = ServiceCache(call)) {
      const BaseString absolute = DiskNames::FromDisk(AbsolutePath(path));
      if (auto held = cache->FindArchive(absolute)) return WrapServiceArchive(call, held);
      if (call.options.Has("service")) {
        return WrapServiceArchive(call, OpenIntoService(call, *cache, path));
      }
    }
    return OpenWithCredentials(call, path);
  });
}

}  // namespace Tool

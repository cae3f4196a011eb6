// `edit`: an archived file in any editor, through a working copy that the
// archive cache watches and writes back, locked again (the copy wiped) when
// the editor ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "durev/DiskNames.h"
#include "safearchive/FileArchiveCache.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"
#include "tools/safearchive/Service.h"
#include "tools/safearchive/Session.h"

namespace Tool {
namespace {

// The editor's command: $VISUAL, else $EDITOR, else xdg-open; split at blanks
// (no shell: the copy's path is one argument whatever it holds).
std::vector<std::string> EditorCommand(const Cli::Options& o) {
  std::string text = o.Get("editor");
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (!text.empty()) break;
    if (const char* v = std::getenv(name)) text = v;
  }
  if (text.empty()) text = "xdg-open";
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

int RunEditor(const std::vector<std::string>& command, const std::string& file) {
  // Looked up before the fork: the child only prints it.
  const std::string cannotRun = Say(Msg::Id::ToolCannotRun, {Arg(command[0])});
  const pid_t child = ::fork();
  if (child < 0) throw Error::Internal("tool", ErrorCode::Internal, "fork: %s", std::strerror(errno));
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& w : command) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "safearchive: %s: %s\n", cannotRun.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The archived file's bytes and the copy's differ (a save the watcher has not
// written back yet).
bool Differs(SafeArchive::FileArchive& archive, const BaseString& inner, const std::string& copy) {
  FILE* f = std::fopen(copy.c_str(), "rb");
  if (f == nullptr) return false;
  FacePtr<SafeArchive::FileArchiveStream> stream = archive.OpenStream(inner);
  bool differs = false;
  std::vector<char> mine(1 << 16);
  for (;;) {
    Binary piece;
    const uint32_t n = stream->Read(uint32_t(mine.size()), piece);
    const size_t got = std::fread(mine.data(), 1, n == 0 ? 1 : n, f);
    if (n == 0) {
      differs = got != 0;
      break;
    }
    if (got != n || std::memcmp(mine.data(), piece.GetData(), n) != 0) {
      differs = true;
      break;
    }
  }
  std::fclose(f);
  return differs;
}

int RunEdit(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, 2);
  const std::string path = o.Positional()[0];
  const BaseString inner = InnerPath(o.Positional()[1]);
  Password password;
  if (o.Has("password-file")) password = ReadPasswordFile(o.Get("password-file"));
  if (o.Has("password-fd")) password = ReadPasswordFd(static_cast<int>(Cli::ParseNumber(o.Get("password-fd"), "--password-fd")));

  // An archive the service holds is edited there, and stays open; its working
  // copy goes when the archive is locked.
  FacePtr<SafeArchive::FileArchiveCache> cache = ServiceCache(call);
  const BaseString archivePath = DiskNames::FromDisk(cache ? AbsolutePath(path) : path);
  FacePtr<SafeArchive::FileArchive> archive;
  if (cache) {
    archive = About(path, [&] { return cache->FindArchive(archivePath); });
    if (!archive && o.Has("service")) archive = About(path, [&] { return OpenIntoService(call, *cache, path); });
  }
  const bool held = bool(archive);
  if (!held) {
    cache = call.Module().Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
    archive = About(path, [&] {
      return cache->OpenArchive(archivePath, false, password.Wide(), {}, false);
    });
  }
  if (!archive) {
    throw Error(ErrorCode::AuthenticationFailed,
                Msg::Text(Msg::Id::ToolUserNotVerified, {Arg(path)}));
  }
  int editorStatus = 0;
  try {
    const BaseString copy =
        About(ShowInner(inner), [&] { return cache->GetWorkingCopy(archivePath, inner); });
    const std::string copyPath = copy.ToUtf8();
    editorStatus = RunEditor(EditorCommand(o), copyPath);
    // A save just before the editor ended may not have been written back yet.
    if (Differs(*archive, inner, copyPath)) {
      archive->StoreFile(copy, InnerParent(inner), true);
    }
  } catch (...) {
    try {
      if (!held) cache->LockArchive(archivePath, 0, true);
    } catch (const Error&) {
    }
    throw;
  }
  if (held) {
    std::printf("%s\n", Say(Msg::Id::ToolEditedHeld, {Arg(ShowInner(inner)), Arg(ForStdout(path))}).c_str());
    return editorStatus == 0 ? Cli::ExitOk : Cli::ExitError;
  }
  About(path, [&] { cache->LockArchive(archivePath, 0, o.Has("force")); });
  std::printf("%s\n", Say(Msg::Id::ToolEdited, {Arg(ShowInner(inner)), Arg(ForStdout(path))}).c_str());
  return editorStatus == 0 ? Cli::ExitOk : Cli::ExitError;
}

const Cli::Command kEdit{
    "edit", 58, "edit ARCHIVE INNER [--editor CMD]",
    "edit an archived file in an editor; every save is written back",
    "The file is decrypted into a private working folder and opened with --editor,\n"
    "$VISUAL, $EDITOR or xdg-open. Each save is written back into the archive while\n"
    "the editor runs. When the editor ends, the working copy is overwritten and\n"
    "deleted. The archive opens with your own key (see `identity`), or with the\n"
    "backup password given by --password-file or --password-fd.\n",
    {{"password-file", 0, "FILE", false, "read the backup password from the first line of FILE"},
     {"password-fd", 0, "N", false, "read the backup password from the first line of descriptor N"},
     {"editor", 0, "CMD", false, "the editor to run (blanks separate its arguments)"},
     {"force", 'f', "", false, "lock even when another program still holds the copy"},
     {"service", 0, "", false,
      "use safearchived (started when it does not run); the archive stays open there"},
     {"no-service", 0, "", false, "work in this process alone, even where safearchived runs"}},
    &RunEdit};

Cli::Registration g_edit{&kEdit};

}  // namespace
}  // namespace Tool

// check: reads every entry of an archive through its check value and padding,
// names each one that cannot be read, and removes on request the entries
// whose writer never finished them.
#include <cstdio>
#include <functional>

#include "durev/DiskNames.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"

namespace Tool {
namespace {

using SafeArchive::EntryInfo;

// The outermost text of an error, as PrintError's first line says it.
std::string Headline(const Error& e) {
  const auto& layers = e.GetLayers();
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (!it->text.empty()) return DiskNames::ToDisk(it->text.str());
    if (!it->textCode.empty()) return it->textCode;
  }
  return Say(Msg::Id::ToolUnknownError);
}

// Reads the file to its end: the archive decrypts it, checks the value at its
// start and the padding at its end. Returns the number of bytes it holds.
uint64_t ReadThrough(SafeArchive::FileArchive& archive, const BaseString& path) {
  FacePtr<SafeArchive::FileArchiveStream> stream = archive.OpenStream(path);
  uint64_t total = 0;
  for (;;) {
    Binary piece;
    const uint32_t n = stream->Read(1 << 20, piece);
    if (n == 0) break;
    total += n;
  }
  return total;
}

int RunCheck(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 1);
  const bool removeBroken = o.Has("remove-broken");
  auto archive = OpenArchive(call, o.Positional()[0]);
  uint64_t files = 0, folders = 0, unreadable = 0, removed = 0;
  auto report = [&](const BaseString& path, const std::string& what) {
    ++unreadable;
    std::printf("%s: %s\n", ForStdout(ShowInner(path)).c_str(), ForStdout(what).c_str());
  };
  std::function<void(const BaseString&)> walk = [&](const BaseString& folder) {
    std::vector<EntryInfo> entries;
    try {
      entries = archive->ListDirectory(folder);
    } catch (const Error& e) {
      // A fatal input/output error ends the check; the archive said so itself.
      if (e.HasCode(ErrorCode::ArchiveIo)) throw;
      report(folder, Say(Msg::Id::ToolListingUnreadable, {Arg(Headline(e))}));
      return;
    }
    for (const EntryInfo& entry : entries) {
      const BaseString path = JoinInner(folder, entry.name);
      if (entry.isDirectory) {
        ++folders;
        walk(path);
        continue;
      }
      ++files;
      std::string problem;
      bool unfinished = false;
      try {
        const uint64_t held = ReadThrough(*archive, path);
        if (held != entry.size) {
          problem = Say(Msg::Id::ToolSizeMismatch, {held, entry.size});
        }
      } catch (const Error& e) {
        if (e.HasCode(ErrorCode::ArchiveIo)) throw;
        problem = Headline(e);
        // A writer that never ended leaves its entry at size 0 with a chain
        // that does not read; a finished file of size 0 always reads.
        unfinished = entry.size == 0 && e.HasCode(ErrorCode::ArchiveCorrupted);
      }
      if (problem.empty()) continue;
      if (unfinished && removeBroken) {
        archive->DeleteFile(path);
        ++removed;
        problem += " " + Say(Msg::Id::ToolNeverFinishedRemoved);
      } else if (unfinished) {
        problem += " " + Say(Msg::Id::ToolNeverFinished);
      }
      report(path, problem);
    }
  };
  walk(BaseString());
  archive->Close();
  const std::string counted =
      Say(Msg::Id::ToolFilesInFolders,
          {Arg(files == 1 ? Say(Msg::Id::ToolCountOneFile) : Say(Msg::Id::ToolCountFiles, {files})),
           Arg(folders == 0 ? Say(Msg::Id::ToolInOneFolder)
                            : Say(Msg::Id::ToolInFolders, {folders + 1}))});
  if (unreadable == 0) {
    std::printf("%s\n", Say(Msg::Id::ToolCheckPassed, {Arg(counted)}).c_str());
    return Cli::ExitOk;
  }
  std::printf("%s\n", (removed ? Say(Msg::Id::ToolCheckFailedRemoved, {Arg(counted), unreadable, removed})
                               : Say(Msg::Id::ToolCheckFailed, {Arg(counted), unreadable}))
                          .c_str());
  return Cli::ExitError;
}

const Cli::Command kCheck{
    "check", 25, "check ARCHIVE [--remove-broken]",
    "read every file of an archive to find the ones that cannot be read",
    "Reads every folder listing and every file through its check value and padding,\n"
    "as extracting would, without writing anything to disk. Each entry that cannot be\n"
    "read is named with its error. The exit code is 0 only when every entry reads.\n"
    "--remove-broken deletes the files whose writing never finished (a copy that was\n"
    "killed); other damage is only reported.\n",
    [] {
      auto all = Cli::AuthOptions();
      all.push_back(
          {"remove-broken", 0, "", false, "delete the files whose writing never finished"});
      return all;
    }(),
    &RunCheck};

Cli::Registration g_check{&kCheck};

}  // namespace
}  // namespace Tool

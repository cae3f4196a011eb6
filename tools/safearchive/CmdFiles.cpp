// Subcommands that work on the files and folders inside an archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "durev/DiskNames.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Copies.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"
#include "tools/safearchive/Dialogs.h"
#include "tools/safearchive/TreeRuns.h"

namespace Tool {
namespace {

using Cli::OptionSpec;

// Builds a command's option list: the shared authentication options first, then the overwrite
// option when `overwrite` is set, then the command's own `extra` options in the order given.
std::vector<OptionSpec> With(std::vector<OptionSpec> extra, bool overwrite = false) {
  auto all = Cli::AuthOptions();
  if (overwrite) all.push_back(Cli::OverwriteOption());
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// --- ls ---------------------------------------------------------------------

bool IsLink(const SafeArchive::EntryInfo& e) {
  // A folder is never reported as a link, even if its attributes carry the link bit.
  return !e.isDirectory && (e.attributes & SafeArchive::AttributeLink) != 0;
}

// The target a link entry stores (its content).
std::string LinkTarget(SafeArchive::FileArchive& archive, const BaseString& inner) {
  FacePtr<SafeArchive::FileArchiveStream> stream = archive.OpenStream(inner);
  std::string target;
  for (;;) {
    Binary piece;
    // Reading stops when the stream returns 0 or once more than 4096 bytes are held; the size is
    // checked before each append, so a target can grow to at most about 8192 bytes. Example: 4096
    // held is not over the limit, so one more piece is appended and the next pass stops.
    const uint32_t n = stream->Read(4096, piece);
    if (n == 0 || target.size() > 4096) break;
    // Appends no more than the piece actually holds, even if `n` is larger.
    target.append(reinterpret_cast<const char*>(piece.GetData()), std::min(n, piece.GetSize()));
  }
  return target;
}

// Two characters: type ('d', 'l' or '-') then read-only ('r' or '-'). Example: a read-only folder
// gives "dr", a writable link gives "l-".
std::string Attributes(const SafeArchive::EntryInfo& e) {
  std::string s = e.isDirectory ? "d" : IsLink(e) ? "l" : "-";
  s += (e.attributes & SafeArchive::AttributeReadOnly) ? "r" : "-";
  return s;
}

// The inner path in JSON: the archive's own names, '/' between them.
std::string JsonInner(const BaseString& inner) {
  // Example: the inner path "docs\x.txt" becomes "/docs/x.txt", and the root (empty) becomes "/".
  std::u16string s = u"/" + inner.str();
  for (auto& c : s)
    if (c == u'\\') c = u'/';
  return JsonString(std::u16string_view(s));
}

// One entry: inner is its full inner path, shown its name as listed (the
// disk's bytes, '/' between folders). On a terminal, control characters and
// bytes that are not UTF-8 are escaped (and so is '\', to keep that readable).
void PrintEntry(SafeArchive::FileArchive& archive, const SafeArchive::EntryInfo& e,
                const BaseString& inner, const std::string& shown, bool json, bool terminal,
                bool& first) {
  // The target is read once here, before the output branch, because both the JSON and the text
  // form need it.
  const std::string target = IsLink(e) ? LinkTarget(archive, inner) : std::string();
  if (json) {
    // `first` decides whether a comma goes before the entry. Entries therefore come out as "[\n
    // {..},\n  {..}" and RunLs adds the closing "\n]".
    std::printf("%s\n  {\"path\": %s, \"name\": %s, \"type\": \"%s\", \"size\": %llu, "
                "\"created\": %llu, \"modified\": %llu, \"accessed\": %llu, "
                "\"attributes\": %u, \"readOnly\": %s%s%s}",
                first ? "" : ",", JsonInner(inner).c_str(),
                JsonString(std::u16string_view(e.name.str())).c_str(),
                e.isDirectory ? "folder" : IsLink(e) ? "link" : "file",
                static_cast<unsigned long long>(e.size),
                static_cast<unsigned long long>(e.creationTime),
                static_cast<unsigned long long>(e.modificationTime),
                static_cast<unsigned long long>(e.accessTime), e.attributes,
                (e.attributes & SafeArchive::AttributeReadOnly) ? "true" : "false",
                IsLink(e) ? ", \"target\": " : "",
                IsLink(e) ? JsonString(target).c_str() : "");
  } else {
    // A link's target is escaped on a terminal like a name: it comes from the
    // archive and may hold control characters.
    const auto show = [&](const std::string& s) {
      return terminal ? DiskNames::Printable(s, true) : s;
    };
    // One line per entry: attributes, size padded to 12 columns, modification time, name, a
    // trailing '/' for a folder and " -> target" for a link.
    std::printf("%s %12llu  %s  %s%s%s\n", Attributes(e).c_str(),
                static_cast<unsigned long long>(e.size), FormatTime(e.modificationTime).c_str(),
                show(shown).c_str(), e.isDirectory ? "/" : "",
                IsLink(e) ? (" -> " + show(target)).c_str() : "");
  }
  // Set after every entry, so RunLs can tell at the end whether anything was printed.
  first = false;
}

int RunLs(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 2);
  // With no INNER argument the empty path is used, and it lists the root.
  const BaseString folder = InnerPath(o.Positional().size() > 1 ? o.Positional()[1] : "");
  const bool json = o.Has("json"), recursive = o.Has("recursive");
  // Escaping applies only when stdout is a terminal. Piped output gets names byte for byte.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  // Opens with the password or identity options from `call`. The archive is closed at the end on
  // success only.
  auto archive = OpenArchive(call, o.Positional()[0]);
  bool first = true;
  if (json) std::printf("[");
  // When INNER names something that is not a folder, only that one entry is described. Its shown
  // name is the full inner path, not a relative name. The empty root path always takes the listing
  // branch.
  if (!folder.empty() && !About(ShowInner(folder), [&] { return archive->IsDirectory(folder); })) {
    PrintEntry(*archive, About(ShowInner(folder), [&] { return archive->GetFileInfo(folder); }),
               folder, ShowInner(folder), json, terminal, first);
  } else {
    // Names are shown relative to the listed folder; -R walks it depth first.
    std::function<void(const BaseString&, const std::string&)> list =
        [&](const BaseString& inner, const std::string& prefix) {
          const auto entries =
              About(ShowInner(inner), [&] { return archive->ListDirectory(inner); });
          for (const auto& e : entries) {
            const BaseString path = JoinInner(inner, e.name);
            // `shown` carries the path relative to the listed folder. Example: listing the root
            // with -R shows "a", then "a/b" for an entry inside folder "a".
            const std::string shown = prefix + DiskNames::ToDisk(e.name.str());
            PrintEntry(*archive, e, path, shown, json, terminal, first);
            // Recurses right after printing the folder, so its contents follow it directly (depth
            // first). Without -R only one level is listed.
            if (recursive && e.isDirectory) list(path, shown + "/");
          }
        };
    list(folder, "");
  }
  // An empty listing prints "[]". Otherwise the last entry gets a newline before the bracket.
  if (json) std::printf("%s]\n", first ? "" : "\n");
  archive->Close();
  return Cli::ExitOk;
}

// With() adds the authentication options. ls takes no overwrite option because it changes nothing.
const Cli::Command kLs{
    "ls", 30, "ls ARCHIVE [INNER] [-R] [--json]", "list the files and folders inside an archive",
    "Lists the folder INNER (the root by default), or describes INNER when it is a file.\n"
    "Columns: type and read-only flag ('d' folder, 'l' symbolic link, 'r' read-only),\n"
    "size in bytes, modification time, name ('name -> target' for a link). On a\n"
    "terminal, control characters and bytes that are not UTF-8 in names and link targets\n"
    "are escaped ('\\n', '\\033', '\\377', '\\\\' for a backslash); elsewhere they are\n"
    "written as they are. --json writes every name exactly, in the archive's form: a byte\n"
    "that is not UTF-8 as U+F080..U+F0FF, a backslash as U+F05C; a link has \"type\":\n"
    "\"link\" and its \"target\".\n",
    With({{"recursive", 'R', "", false, "list the folders below as well"},
          {"json", 0, "", false, "print a JSON array of entries instead"}}),
    &RunLs};

// --- add, put -------------------------------------------------------------------

int RunAdd(Invocation& call) {
  const auto& o = call.options;
  // At least the archive and one FILE. -1 leaves the count open at the top.
  o.ExpectPositional(2, -1);
  OverwritePolicy policy(o);
  const BaseString folder = InnerPath(o.Get("to"));
  auto archive = OpenArchive(call, o.Positional()[0]);
  // A missing --to folder is created with all its parents before anything is copied. The root
  // (empty) always exists.
  if (!folder.empty() && !archive->Exists(folder)) archive->CreateDirectory(folder, true);
  std::unique_ptr<TreeRun> trees;
  for (size_t i = 1; i < o.Positional().size(); ++i) {
    const std::string& disk = o.Positional()[i];
    if (IsDiskFolder(disk)) {
      // A TreeRun is made only when a folder argument is met. Its Exit() then sets the command's
      // exit code; plain files alone give ExitOk.
      if (!trees) trees = std::make_unique<TreeRun>(call);
      AddTree(*trees, *archive, disk, folder);
      continue;
    }
    // The stored name is the last component of the disk path after trailing slashes are dropped.
    // Example: "photos/2x/img.png//" is stored as "img.png".
    std::string name = disk;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    // The name as it is, '\' and all: it is one name, not an inner path.
    const BaseString target = JoinInner(folder, DiskNames::FromDisk(name));
    // A file that the overwrite policy skips is reported and the loop goes on with the next FILE.
    if (AddFile(*archive, o.Positional()[0], disk, target, policy) == CopyResult::Skipped)
      Note(Say(Msg::Id::ToolSkipped, {Arg(ShowInner(target))}));
  }
  archive->Close();
  return trees ? trees->Exit() : Cli::ExitOk;
}

// The `true` adds the overwrite option as well as the authentication options.
const Cli::Command kAdd{
    "add", 40, "add ARCHIVE FILE... [--to INNER]", "encrypt files into an archive",
    "Each FILE is stored under its own name in the folder INNER (the root by default),\n"
    "which is created when missing. Ctrl-C stops the copy and leaves no partial entry.\n"
    "A FILE that is a folder is stored with everything below it; exit code 5 then means\n"
    "that some items were skipped or failed and were ignored. SIGTERM or Ctrl-C stops a\n"
    "folder after the file under way, which is taken out again (exit code 4). Each entry\n"
    "keeps its modification time, creation time and mode. Symbolic links in a folder are\n"
    "stored as links, wherever they point, unless --follow-links is given. Hard links are\n"
    "stored as separate files.\n",
    With({{"to", 0, "INNER", false, "the folder inside the archive to add to"},
          {"follow-links", 'L', "", false,
           "store what symbolic links point to instead of the links"},
          OnErrorOption(), UiOption()},
         true),
    &RunAdd};

int RunPut(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, 2);
  OverwritePolicy policy(o);
  const BaseString target = InnerPath(o.Positional()[1]);
  // An empty INNER would be the root, which cannot be a file, so it is rejected before the archive
  // is opened.
  if (target.empty()) throw Cli::UsageError(Say(Msg::Id::ToolPutNeedsPath));
  auto archive = OpenArchive(call, o.Positional()[0]);
  // Reads standard input to its end into `target`, applying the same overwrite policy that `add`
  // uses.
  AddFromDescriptor(*archive, o.Positional()[0], STDIN_FILENO, target, policy);
  archive->Close();
  return Cli::ExitOk;
}

const Cli::Command kPut{
    "put", 60, "put ARCHIVE INNER", "store standard input as a file inside an archive",
    "Reads standard input to its end and stores it as the file INNER. The password\n"
    "must then come from --password-file, --password-fd or --identity.\n",
    With({}, true), &RunPut};

// --- extract, cat ---------------------------------------------------------------

int RunExtract(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, -1);
  OverwritePolicy policy(o);
  // Extracts into the current folder when --to is not given.
  const std::string folder = o.Get("to", ".");
  std::vector<BaseString> inner;
  // All INNER paths are converted before the archive is opened, so a malformed path fails without
  // opening anything.
  for (size_t i = 1; i < o.Positional().size(); ++i) inner.push_back(InnerPath(o.Positional()[i]));
  auto archive = OpenArchive(call, o.Positional()[0]);
  std::error_code ec;
  // Creates DIR with all its parents. An existing folder is not an error, but any other failure
  // stops the command before extraction.
  std::filesystem::create_directories(folder, ec);
  if (ec)
    throw Error(ErrorCode::Internal,
                DiskNames::FromDisk(Say(Msg::Id::ToolCannotCreateFolder, {Arg(folder)}) + ": " + ec.message()));
  std::unique_ptr<TreeRun> trees;
  for (const auto& path : inner) {
    // The root, folders and links all go to ExtractTree, so the tree code recreates links. Only
    // regular files go through ExtractFile.
    if (path.empty() || archive->IsDirectory(path) || IsLink(archive->GetFileInfo(path))) {
      if (!trees) trees = std::make_unique<TreeRun>(call);
      ExtractTree(*trees, *archive, path, folder);
      continue;
    }
    // `keep-permissions` is passed through to decide how much of the stored mode the new file
    // keeps.
    if (ExtractFile(*archive, path, folder, policy, o.Has("keep-permissions")) ==
        CopyResult::Skipped)
      Note(Say(Msg::Id::ToolSkipped, {Arg(ShowInner(path))}));
  }
  archive->Close();
  return trees ? trees->Exit() : Cli::ExitOk;
}

const Cli::Command kExtract{
    "extract", 50, "extract ARCHIVE INNER... [--to DIR]", "decrypt files out of an archive",
    "Each INNER file is written into DIR (the current folder by default) under its own\n"
    "name, with its modification time. New files and folders get their owner's stored\n"
    "permission bits and none for group and others (--keep-permissions: the whole stored\n"
    "mode less the umask); links come back as links. Ctrl-C removes a half-written file.\n"
    "An INNER folder is extracted with everything below it ('/' for the whole archive);\n"
    "exit code 5 then means that some items were skipped or failed and were ignored.\n"
    "SIGTERM or Ctrl-C stops a folder after the file under way, which is removed again\n"
    "(exit code 4).\n",
    With({{"to", 0, "DIR", false, "the disk folder to extract into"},
          {"keep-permissions", 0, "", false,
           "restore group and other permission bits too (less the umask)"},
          OnErrorOption(), UiOption()},
         true),
    &RunExtract};

int RunCat(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, 2);
  const BaseString inner = InnerPath(o.Positional()[1]);
  auto archive = OpenArchive(call, o.Positional()[0]);
  // Writes the file's contents straight to descriptor 1, with no conversion.
  CatFile(*archive, inner, STDOUT_FILENO);
  archive->Close();
  return Cli::ExitOk;
}

// No overwrite option is added, because cat writes nothing into the archive or onto disk.
const Cli::Command kCat{"cat", 55, "cat ARCHIVE INNER",
                        "write a file inside an archive to standard output", "", With({}),
                        &RunCat};

// --- mkdir, rm, rmdir, mv, chattr ---------------------------------------------------

int RunMkdir(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, -1);
  std::vector<BaseString> paths;
  for (size_t i = 1; i < o.Positional().size(); ++i) paths.push_back(InnerPath(o.Positional()[i]));
  auto archive = OpenArchive(call, o.Positional()[0]);
  for (const auto& p : paths) {
    About(ShowInner(p), [&] {
      // With -p, a folder that already exists is skipped. A file of that name still goes on to
      // CreateDirectory.
      if (o.Has("parents") && archive->Exists(p) && archive->IsDirectory(p)) return;
      // The `parents` flag also lets CreateDirectory make missing parent folders. Each path's
      // error is labelled with that path by About.
      archive->CreateDirectory(p, o.Has("parents"));
    });
  }
  archive->Close();
  return Cli::ExitOk;
}

const Cli::Command kMkdir{
    "mkdir", 70, "mkdir ARCHIVE INNER... [-p]", "create folders inside an archive", "",
    With({{"parents", 'p', "", false, "create missing parents; an existing folder is no error"}}),
    &RunMkdir};

int RunRm(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, -1);
  std::vector<BaseString> paths;
  for (size_t i = 1; i < o.Positional().size(); ++i) paths.push_back(InnerPath(o.Positional()[i]));
  auto archive = OpenArchive(call, o.Positional()[0]);
  // With -r every path goes through RemoveTree. Failures are then left to the TreeRun, whose
  // Exit() gives the exit code.
  if (o.Has("recursive")) {
    TreeRun trees(call);
    for (const auto& p : paths) RemoveTree(trees, *archive, p);
    archive->Close();
    return trees.Exit();
  }
  for (const auto& p : paths) {
    // Paths are handled in order, so a folder later in the list ends the command after the earlier
    // files have already been deleted.
    if (archive->Exists(p) && archive->IsDirectory(p))
      throw Error(ErrorCode::Internal,
                  Msg::Text(Msg::Id::ToolRmFolder, {Arg(ShowInner(p))}));
    About(ShowInner(p), [&] { archive->DeleteFile(p); });
  }
  archive->Close();
  return Cli::ExitOk;
}

const Cli::Command kRm{
    "rm", 80, "rm ARCHIVE INNER... [-r]", "delete files (or whole folders) inside an archive",
    "The blocks of a deleted file are wiped. With -r a folder goes with everything below\n"
    "it, files before their folders; exit code 5 then means that some items failed and\n"
    "were ignored.\n",
    With({{"recursive", 'r', "", false, "delete folders with everything below them"},
          OnErrorOption(), UiOption()}),
    &RunRm};

int RunRmdir(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(2, -1);
  std::vector<BaseString> paths;
  for (size_t i = 1; i < o.Positional().size(); ++i) paths.push_back(InnerPath(o.Positional()[i]));
  auto archive = OpenArchive(call, o.Positional()[0]);
  for (const auto& p : paths) About(ShowInner(p), [&] { archive->RemoveDirectory(p); });
  archive->Close();
  return Cli::ExitOk;
}

const Cli::Command kRmdir{"rmdir", 85, "rmdir ARCHIVE INNER...",
                          "delete empty folders inside an archive", "", With({}), &RunRmdir};

int RunMv(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(3, -1);
  // More than three positionals means several sources. Example: "mv A a b dir" moves "a" and "b"
  // into "dir".
  if (o.Positional().size() > 3) {
    // Several items move into the folder TARGET, each under its own name.
    std::vector<BaseString> sources;
    for (size_t i = 1; i + 1 < o.Positional().size(); ++i)
      sources.push_back(InnerPath(o.Positional()[i]));
    const BaseString folder = InnerPath(o.Positional().back());
    auto archive = OpenArchive(call, o.Positional()[0]);
    TreeRun trees(call);
    MoveItems(trees, *archive, sources, folder);
    archive->Close();
    return trees.Exit();
  }
  const BaseString source = InnerPath(o.Positional()[1]);
  const BaseString target = InnerPath(o.Positional()[2]);
  // An empty SOURCE is the archive's root, which is refused before the archive is opened.
  if (source.empty()) throw Cli::UsageError(Say(Msg::Id::ToolRootNotMoved));
  auto archive = OpenArchive(call, o.Positional()[0]);
  // Like mv(1): into an existing folder keeps the name, otherwise a full new path.
  About(ShowInner(source), [&] {
    // The folder test is made when the move runs. A TARGET that is an existing file is therefore
    // passed on as a full new path (MoveToPath).
    if (archive->Exists(target) && archive->IsDirectory(target)) {
      archive->Move(source, target, SafeArchive::MoveIntoFolder);
    } else {
      archive->Move(source, target, SafeArchive::MoveToPath);
    }
  });
  archive->Close();
  return Cli::ExitOk;
}

const Cli::Command kMv{"mv", 90, "mv ARCHIVE SOURCE... TARGET",
                       "rename or move files and folders inside an archive",
                       "When TARGET is an existing folder, SOURCE moves into it under its own "
                       "name;\notherwise SOURCE is renamed to the path TARGET. Several SOURCEs "
                       "all move into\nthe folder TARGET (created when missing); a file there "
                       "is replaced as --overwrite\nsays, and exit code 5 means that some items "
                       "were skipped or failed and were ignored.\n",
                       With({OnErrorOption(), UiOption()}, true), &RunMv};

int RunChattr(Invocation& call) {
  const auto& o = call.options;
  // "-r" reaches this code as the `clear-read-only` option (short name 'r'). "+r" is not an option
  // and arrives as the second positional.
  const bool clear = o.Has("clear-read-only");
  std::vector<std::string> args = o.Positional();
  bool set = false;
  // Example: "chattr A +r x y" gives args [A, +r, x, y]. "+r" is removed, leaving [A, x, y] with
  // `set` true.
  if (args.size() >= 2 && args[1] == "+r") {
    set = true;
    args.erase(args.begin() + 1);
  }
  // Exactly one of +r and -r must be given. Both together, or neither, is a usage error.
  if (set == clear) throw Cli::UsageError(Say(Msg::Id::ToolReadOnlyOneOf));
  if (args.size() < 2) throw Cli::UsageError(Say(Msg::Id::ToolMissingArguments));
  std::vector<BaseString> paths;
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(InnerPath(args[i]));
  auto archive = OpenArchive(call, args[0]);
  for (const auto& p : paths) {
    About(ShowInner(p), [&] {
      // Reads the current attributes and changes only the read-only bit, so all other attribute
      // bits are kept.
      const uint32_t attributes = archive->GetFileInfo(p).attributes;
      archive->SetAttributes(p, set ? attributes | SafeArchive::AttributeReadOnly
                                    : attributes & ~SafeArchive::AttributeReadOnly);
    });
  }
  archive->Close();
  return Cli::ExitOk;
}

// The `clear-read-only` option has empty help text. It exists so that "-r" parses as a flag.
const Cli::Command kChattr{
    "chattr", 95, "chattr ARCHIVE +r|-r INNER...", "make files or folders read-only, or writable",
    "+r makes each INNER read-only: it can then not be overwritten, deleted or renamed.\n"
    "-r makes it writable again.\n",
    With({{"clear-read-only", 'r', "", false, ""}}), &RunChattr};

// Each Registration links a command's Cli::Command to the command list when the program starts.
Cli::Registration g_ls{&kLs}, g_add{&kAdd}, g_put{&kPut}, g_extract{&kExtract}, g_cat{&kCat},
    g_mkdir{&kMkdir}, g_rm{&kRm}, g_rmdir{&kRmdir}, g_mv{&kMv}, g_chattr{&kChattr};

}  // namespace
}  // namespace Tool

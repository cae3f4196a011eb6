// Subcommands for users' keys: making a key pair, and the keys an archive holds.
#include <cstdio>

#include "durev/DiskNames.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/KeyFiles.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"

namespace Tool {
namespace {

// --- keygen ----------------------------------------------------------------------

int RunKeygen(Invocation& call) {
  // No positional arguments are allowed: the archive path comes only from --output.
  const auto& o = call.options;
  o.ExpectPositional(0, 0);
  if (!o.Has("output")) throw Cli::UsageError(Say(Msg::Id::ToolKeygenNeedsOutput));
  // --bits defaults to 2048 and must be one of five sizes; for example, --bits 4096 parses as a
  // number but still fails with a usage error.
  const unsigned long bits = Cli::ParseNumber(o.Get("bits", "2048"), "--bits");
  if (bits != 512 && bits != 768 && bits != 1024 && bits != 1536 && bits != 2048)
    throw Cli::UsageError(Say(Msg::Id::ToolKeygenBits));
  const std::string path = o.Get("output");
  // GenerateKeyFiles writes the key files under path and returns the new key's identifier; --force
  // is passed through so that existing files may be replaced.
  const Binary id = GenerateKeyFiles(call, path, static_cast<uint32_t>(bits), o.Has("force"));
  // Three lines go to standard output, the identity file and the recipient file (both named from
  // the same path) and the key identifier in the form that `keys list` prints.
  std::printf("%s\n%s\n%s\n", Say(Msg::Id::ToolKeygenIdentity, {Arg(ForStdout(path))}).c_str(),
              Say(Msg::Id::ToolKeygenRecipient, {Arg(ForStdout(path))}).c_str(),
              Say(Msg::Id::ToolKeygenKeyId, {Arg(KeyIdText(id))}).c_str());
  return Cli::ExitOk;
}

const Cli::Command kKeygen{
    "keygen", 110, "keygen --output FILE [--bits BITS]", "make a user's RSA key pair",
    "Writes the private key to FILE (mode 0600; use it with --identity) and the public\n"
    "key to FILE.pub (give it to archive owners for --recipient). BITS: 2048 (default),\n"
    "1536, 1024, 768 or 512.\n",
    {{"output", 'o', "FILE", false, "where to write the private key"},
     {"bits", 'b', "BITS", false, "the modulus length"},
     {"force", 'f', "", false, "replace existing files"}},
    &RunKeygen};

// --- keys --------------------------------------------------------------------------

int ListKeys(Invocation& call, const std::string& path) {
  // ProbeArchive fills in the password flag, the archive id and the key ids, but only the key ids
  // are printed. No credentials are asked for, so `keys list` works without authentication.
  auto archive = NewArchiveObject(call);
  bool hasPassword = false;
  SafeArchive::ArchiveId id{};
  std::vector<Binary> keyIds;
  archive->ProbeArchive(DiskNames::FromDisk(path), hasPassword, id, keyIds);
  for (const auto& k : keyIds) std::printf("%s\n", KeyIdText(k).c_str());
  return Cli::ExitOk;
}

// Linear search that compares Binary values with ==.
bool Contains(const std::vector<Binary>& list, const Binary& b) {
  for (const auto& x : list)
    if (x == b) return true;
  return false;
}

int RunKeys(Invocation& call) {
  const auto& o = call.options;
  // The archive and the action are required; any positional arguments after them land in rest,
  // which only remove accepts.
  o.ExpectPositional(2, -1);
  const std::string path = o.Positional()[0];
  const std::string action = o.Positional()[1];
  const std::vector<std::string> rest(o.Positional().begin() + 2, o.Positional().end());
  if (action == "list") {
    if (!rest.empty()) throw Cli::UsageError(Say(Msg::Id::ToolKeysListArgs));
    return ListKeys(call, path);
  }
  if (action == "add") {
    // The keys to add come only from --recipient, which may repeat, so extra positional arguments
    // are a usage error.
    if (!rest.empty() || o.GetAll("recipient").empty())
      throw Cli::UsageError(Say(Msg::Id::ToolKeysAddArgs));
    std::vector<SafeArchive::UserKey> added;
    // Every recipient file is read before the archive is opened, so a bad file stops the command
    // before the archive is touched.
    for (const auto& r : o.GetAll("recipient")) added.push_back(ReadRecipientFile(call, r));
    auto archive = OpenArchive(call, path);
    // A key added again replaces its old entry.
    std::vector<Binary> keep;
    // keep holds the existing ids that are not being added; for example, existing {A,B} with added
    // {B,C} gives keep {A}, and SetUserKeys({B,C},{A}) follows.
    for (const auto& k : archive->GetUserKeys()) {
      bool replaced = false;
      for (const auto& a : added) replaced = replaced || a.id == k;
      if (!replaced) keep.push_back(k);
    }
    archive->SetUserKeys(added, keep);
    // The key list is read back before Close to check that each added id is really present; a
    // missing one raises an Internal error, and no further "added" lines are printed.
    const std::vector<Binary> now = archive->GetUserKeys();
    archive->Close();
    for (const auto& a : added) {
      if (!Contains(now, a.id))
        throw Error(ErrorCode::Internal,
                    Msg::Text(Msg::Id::ToolKeyNotAdded, {Arg(KeyIdText(a.id))}));
      std::printf("%s\n", Say(Msg::Id::ToolKeyAdded, {Arg(KeyIdText(a.id))}).c_str());
    }
    return Cli::ExitOk;
  }
  if (action == "remove") {
    if (rest.empty()) throw Cli::UsageError(Say(Msg::Id::ToolKeysRemoveArgs));
    auto archive = OpenArchive(call, path);
    const std::vector<Binary> existing = archive->GetUserKeys();
    std::vector<Binary> keep;
    // used[i] records whether rest[i] matched at least one key in the archive.
    std::vector<bool> used(rest.size(), false);
    for (const auto& k : existing) {
      bool drop = false;
      for (size_t i = 0; i < rest.size(); ++i) {
        // Ids are compared as the text KeyIdText gives, which is the form `list` prints, so users
        // can paste ids from it.
        if (KeyIdText(k) == rest[i]) drop = used[i] = true;
      }
      if (!drop) keep.push_back(k);
    }
    // An id that matched no key fails the whole command before SetUserKeys runs, so the archive is
    // left unchanged.
    for (size_t i = 0; i < rest.size(); ++i)
      if (!used[i])
        throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolNoSuchKey, {Arg(rest[i])}));
    // Removing every key from an archive that has no password would leave no way to open it; this
    // is refused unless --force is given.
    if (keep.empty() && !archive->HasPassword() && !o.Has("force"))
      throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolNoPasswordLeft));
    // Nothing is added; only the keys in keep stay.
    archive->SetUserKeys({}, keep);
    archive->Close();
    // The ids are echoed as the user typed them.
    for (const auto& r : rest) std::printf("%s\n", Say(Msg::Id::ToolKeyRemoved, {Arg(ForStdout(r))}).c_str());
    return Cli::ExitOk;
  }
  // Any action other than list, add or remove ends here.
  throw Cli::UsageError(Say(Msg::Id::ToolKeysAction, {Arg(action)}));
}

// Authentication options are needed to open the archive for add and remove; the true flag on
// recipient lets it repeat.
std::vector<Cli::OptionSpec> KeysOptions() {
  auto all = Cli::AuthOptions();
  all.push_back({"recipient", 'r', "FILE", true, "keys add: a public key file (from keygen)"});
  all.push_back({"force", 'f', "", false, "keys remove: also remove the last way in"});
  return all;
}

const Cli::Command kKeys{
    "keys", 120, "keys ARCHIVE list | add --recipient FILE... | remove ID...",
    "list, add or remove the users' keys that open an archive",
    "list shows the key identifiers (no authentication needed). add lets the owners of\n"
    "the given public keys open the archive; remove takes identifiers as list shows them.\n",
    KeysOptions(), &RunKeys};

// These namespace-scope objects register both commands during static initialization.
Cli::Registration g_keygen{&kKeygen}, g_keys{&kKeys};

}  // namespace
}  // namespace Tool

// Subcommands that make an archive, describe it and change its password.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "durev/DiskNames.h"
#include "safearchive/FileArchiveCache.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/InUse.h"
#include "tools/safearchive/KeyFiles.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"
#include "tools/safearchive/Session.h"

namespace Tool {
namespace {

using Cli::OptionSpec;

// Pairs a --cipher spelling with the method it creates; RunCreate searches kCiphers, and the names
// must match the option's help text.
struct CipherName {
  const char* name;
  SafeArchive::EncryptionMethod method;
};
const CipherName kCiphers[] = {
    {"aes256", {SafeArchive::CipherAes, 256}}, {"aes192", {SafeArchive::CipherAes, 192}},
    {"aes128", {SafeArchive::CipherAes, 128}}, {"aes56", {SafeArchive::CipherAes, 56}},
    {"plain", {SafeArchive::CipherNone, 0}},
};

// Blowfish is described for archives that info reads, although kCiphers offers no way to create
// one; an unrecognised cipher number gives "unknown".
std::string DescribeMethod(const SafeArchive::EncryptionMethod& m) {
  switch (m.cipher) {
    case SafeArchive::CipherNone: return "none (plain)";
    case SafeArchive::CipherBlowfish: return "Blowfish-" + std::to_string(m.keyLength);
    case SafeArchive::CipherAes: return "AES-" + std::to_string(m.keyLength);
    default: return "unknown";
  }
}

// "created PATH (AES-256, password, 2 keys)": how the new archive opens; keys
// says which keys open it.
void PrintCreated(const std::string& path, const SafeArchive::EncryptionMethod& method,
                  bool withPassword, const std::string& keys) {
  // The parts join with ", " in this order: method, password note, keys text.
  std::string how = DescribeMethod(method);
  if (withPassword) how += ", " + Say(Msg::Id::ToolWithPassword);
  how += ", " + keys;
  std::printf("%s\n", Say(Msg::Id::ToolCreated, {Arg(ForStdout(path)), Arg(how)}).c_str());
}

// The identifier as a GUID: its first three fields are little-endian numbers.
std::string GuidText(const SafeArchive::ArchiveId& g) {
  // The 36 characters and the terminator fit in 40. Bytes 0–3, 4–5 and 6–7 are printed reversed
  // and the rest in order, so bytes 00 01 … 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f.
  char s[40];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return s;
}

// A new password from --new-password-file / --new-password-fd, else asked
// twice at the terminal. Empty when there is no way to get one.
Password NewPassword(const Cli::Options& o, const std::string& fileOption,
                     const std::string& fdOption, const std::string& prompt) {
  // Giving both sources at once is a usage error rather than a silent preference for one of them.
  if (o.Has(fileOption) && o.Has(fdOption))
    throw Cli::UsageError(Say(Msg::Id::ToolOnlyOneOf, {Arg(fileOption), Arg(fdOption)}));
  if (o.Has(fileOption)) return ReadPasswordFile(o.Get(fileOption));
  if (o.Has(fdOption))
    return ReadPasswordFd(static_cast<int>(Cli::ParseNumber(o.Get(fdOption), "--" + fdOption)));
  // Without a file, descriptor or terminal the result is empty, and each caller decides whether
  // that is an error.
  if (StdinIsTerminal()) return PromptPassword(prompt, true);
  return Password();
}

// --- create ---------------------------------------------------------------------

// create --mine: through the archive cache, which adds the user's own key (made
// and kept in the identity store the first time) and, when one is given, a
// backup password.
int CreateMine(Invocation& call, const std::string& path, const SafeArchive::EncryptionMethod& method,
               const std::vector<SafeArchive::UserKey>& recipients) {
  const auto& o = call.options;
  // A plain archive has nothing for a key to protect, so --mine needs a real cipher.
  if (method.cipher == SafeArchive::CipherNone)
    throw Cli::UsageError(Say(Msg::Id::ToolPlainNoKey));
  Password password;
  // No prompt happens here: the password is set only when a file or descriptor supplies one;
  // otherwise it stays empty.
  if (o.Has("password-file") || o.Has("password-fd"))
    password = NewPassword(o, "password-file", "password-fd", "");
  // The passphrase options are applied before the cache is created and asked to open the archive.
  ApplyPassphraseOptions(o);
  auto cache =
      call.Module().Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
  const BaseString widePath = DiskNames::FromDisk(path);
  // About wraps the call so that errors name path; the cache receives the wide path, the possibly
  // empty password and the chosen method.
  FacePtr<SafeArchive::FileArchive> archive =
      About(path, [&] { return cache->OpenArchive(widePath, true, password.Wide(), method, false); });
  // A null result is reported as a failed user check for the user's own key, with code
  // AuthenticationFailed.
  if (!archive) {
    throw Error(ErrorCode::AuthenticationFailed,
                Msg::Text(Msg::Id::ToolUserCheckFailedCreate, {Arg(path)}));
  }
  // The recipients are set together with the keys the archive already holds, which are passed as
  // the second argument.
  if (!recipients.empty()) About(path, [&] { archive->SetUserKeys(recipients, archive->GetUserKeys()); });
  // The count includes the user's own key: two recipients give 3 keys, printed as the user's key
  // and 2 more.
  const size_t keyCount = archive->GetUserKeys().size();
  About(path, [&] { cache->LockArchive(widePath, 0, true); });
  PrintCreated(path, method, !password.IsEmpty(),
               keyCount > 1 ? Say(Msg::Id::ToolYourKeyAndMore, {keyCount - 1})
                            : Say(Msg::Id::ToolYourKey));
  return Cli::ExitOk;
}

int RunCreate(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 1);
  const std::string path = o.Positional()[0];
  // Without --cipher the default is aes256.
  const std::string cipher = o.Get("cipher", "aes256");
  const CipherName* chosen = nullptr;
  // Every entry is compared; the names are distinct, so at most one matches.
  for (const auto& c : kCiphers)
    if (cipher == c.name) chosen = &c;
  if (!chosen) throw Cli::UsageError(Say(Msg::Id::ToolUnknownCipher, {Arg(cipher)}));
  const auto recipients = o.GetAll("recipient");
  const bool passwordGiven = o.Has("password-file") || o.Has("password-fd");
  // A plain archive takes neither a password nor recipients, so asking for either is a usage error
  // before any file is read or written.
  if (chosen->method.cipher == SafeArchive::CipherNone && (passwordGiven || !recipients.empty()))
    throw Cli::UsageError(Say(Msg::Id::ToolPlainNoSecrets));
  // lstat does not follow links, so any existing entry counts, even a symbolic link whose target
  // is missing; only --force lets creation go ahead.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !o.Has("force"))
    throw Cli::UsageError(Say(Msg::Id::ToolExistsForce, {Arg(path)}));

  std::vector<SafeArchive::UserKey> keys;
  // Recipient files are read before --mine is checked, so both ways of creating receive the same
  // keys and a bad key file fails before any archive is touched.
  for (const auto& r : recipients) keys.push_back(ReadRecipientFile(call, r));
  if (o.Has("mine")) return CreateMine(call, path, chosen->method, keys);
  Password password;
  // A password is obtained when the cipher encrypts and either a password option is given or there
  // are no recipients; with recipients and no password option it stays empty.
  if (chosen->method.cipher != SafeArchive::CipherNone && (passwordGiven || recipients.empty())) {
    password = NewPassword(o, "password-file", "password-fd", Say(Msg::Id::ToolNewPasswordFor, {Arg(path)}));
    // This is also reached when no password source was given and stdin is not a terminal.
    if (password.IsEmpty())
      throw Cli::UsageError(Say(Msg::Id::ToolGivePassword));
  }
  // --wait is parsed before the archive object is made, so a bad value fails without touching the
  // disk.
  const unsigned waitSeconds = Cli::WaitSeconds(o);
  auto archive = NewArchiveObject(call);
  About(path, [&] {
    // --force over an archive another process is using waits for it too.
    RetryWhileInUse(path, waitSeconds, [&] {
      // Each retry repeats the whole Open with the same keys, password and method.
      archive->Open(DiskNames::FromDisk(path), keys, password.Wide(), true, chosen->method);
    });
  });
  // Closing right away leaves the new archive empty.
  archive->Close();
  // Only recipients are counted here: with none the plural form shows 0, with one the singular
  // form is used.
  PrintCreated(path, chosen->method, !password.IsEmpty(),
               keys.size() == 1 ? Say(Msg::Id::ToolOneKey) : Say(Msg::Id::ToolKeys, {keys.size()}));
  return Cli::ExitOk;
}

// Order 10 lists create first among these commands. Its options take only the password and
// passphrase options from AuthOptions, plus --wait; --identity, --service and --no-service are not
// offered.
const Cli::Command kCreate{
    "create", 10, "create ARCHIVE [--cipher NAME] [--recipient FILE]... [--password-file FILE]",
    "create a new, empty archive",
    "The archive opens with its password and with the private key of every recipient.\n"
    "Without --recipient a password is required; with recipients it is optional (give\n"
    "--password-file or --password-fd to set one as well). Ciphers: aes256 (default),\n"
    "aes192, aes128, aes56, plain (no encryption). With --mine it opens with your own\n"
    "key, kept in your identity store behind your passphrase; a password is then optional.\n",
    {{"cipher", 0, "NAME", false, "aes256|aes192|aes128|aes56|plain"},
     {"recipient", 'r', "FILE", true, "let the owner of this public key (from keygen) open it"},
     {"password-file", 0, "FILE", false, "read the password from the first line of FILE"},
     {"password-fd", 0, "N", false, "read the password from the first line of descriptor N"},
     {"force", 'f', "", false, "replace an existing file"},
     {"mine", 0, "", false, "let your own key (see identity) open it"},
     {"passphrase-file", 0, "FILE", false,
      "answer the user check of your own key with the first line of FILE"},
     {"passphrase-fd", 0, "N", false,
      "answer the user check of your own key with the first line of descriptor N"},
     Cli::WaitOption()},
    &RunCreate};

// --- info -----------------------------------------------------------------------

int RunInfo(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 1);
  const std::string path = o.Positional()[0];
  // ProbeArchive fills hasPassword, id and keyIds through references and returns the method; id
  // starts zeroed.
  auto archive = NewArchiveObject(call);
  bool hasPassword = false;
  SafeArchive::ArchiveId id{};
  std::vector<Binary> keyIds;
  const auto method = About(
      path, [&] { return archive->ProbeArchive(DiskNames::FromDisk(path), hasPassword, id, keyIds); });
  if (o.Has("json")) {
    // cipher is the readable description and cipherNumber the raw enum value; path goes through
    // JsonString, while the GUID and the key identifiers are placed inside quotes as they are.
    std::printf("{\"path\": %s, \"cipher\": %s, \"cipherNumber\": %" PRIu32
                ", \"keyLength\": %" PRIu32 ", \"password\": %s, \"id\": \"%s\", \"keys\": [",
                JsonString(path).c_str(), JsonString(DescribeMethod(method)).c_str(),
                method.cipher, method.keyLength, hasPassword ? "true" : "false",
                GuidText(id).c_str());
    for (size_t i = 0; i < keyIds.size(); ++i)
      std::printf("%s\"%s\"", i ? ", " : "", KeyIdText(keyIds[i]).c_str());
    std::printf("]}\n");
  } else {
    // The text form aligns the labels to ten columns and lists each key identifier indented below
    // the count.
    std::printf("archive:  %s\ncipher:   %s\npassword: %s\nid:       %s\nkeys:     %zu\n",
                ForStdout(path).c_str(), DescribeMethod(method).c_str(), hasPassword ? "yes" : "no",
                GuidText(id).c_str(), keyIds.size());
    for (const auto& k : keyIds) std::printf("  %s\n", KeyIdText(k).c_str());
  }
  return Cli::ExitOk;
}

const Cli::Command kInfo{
    "info", 20, "info ARCHIVE [--json]",
    "show an archive's cipher, password, identifier and key identifiers",
    "Reads only the archive's header: no password or key is needed.\n",
    {{"json", 0, "", false, "print a JSON object instead"}}, &RunInfo};

// --- passwd ---------------------------------------------------------------------

int RunPasswd(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 1);
  const std::string path = o.Positional()[0];
  // Asking to remove and set a password in one call is refused before the archive is opened.
  if (o.Has("remove") && (o.Has("new-password-file") || o.Has("new-password-fd")))
    throw Cli::UsageError(Say(Msg::Id::ToolRemoveTakesNoPassword));
  // OpenArchive authenticates with the usual options before anything is changed.
  auto archive = OpenArchive(call, path);
  if (o.Has("remove")) {
    // Without keys the archive would have nothing left to open it once the password is gone, so
    // removal is refused.
    if (archive->GetUserKeys().empty())
      throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolNoKeysLeft));
    // An empty string is passed to clear the password.
    archive->SetPassword(BaseString());
    archive->Close();
    std::printf("%s\n", Say(Msg::Id::ToolPasswordRemoved, {Arg(ForStdout(path))}).c_str());
    return Cli::ExitOk;
  }
  Password password =
      NewPassword(o, "new-password-file", "new-password-fd",
                  Say(Msg::Id::ToolNewPasswordFor, {Arg(path)}));
  // An empty result means no file, descriptor or terminal gave a password.
  if (password.IsEmpty())
    throw Cli::UsageError(Say(Msg::Id::ToolGiveNewPassword));
  // Read before SetPassword so the message says "changed" when a password existed and "set" when
  // none did.
  const bool had = archive->HasPassword();
  archive->SetPassword(password.Wide());
  archive->Close();
  std::printf("%s\n", Say(had ? Msg::Id::ToolPasswordChanged : Msg::Id::ToolPasswordSet,
                          {Arg(ForStdout(path))})
                          .c_str());
  return Cli::ExitOk;
}

// Extends the shared authentication options, so passwd authenticates like the other commands, then
// adds the new-password and remove options.
std::vector<OptionSpec> PasswdOptions() {
  auto all = Cli::AuthOptions();
  all.push_back({"new-password-file", 0, "FILE", false, "read the new password from FILE"});
  all.push_back({"new-password-fd", 0, "N", false, "read the new password from descriptor N"});
  all.push_back({"remove", 0, "", false, "remove the password (the archive must have keys)"});
  return all;
}

// Order 100 places passwd after create (10), info (20) and check (25) in the command list.
const Cli::Command kPasswd{
    "passwd", 100, "passwd ARCHIVE [--remove | --new-password-file FILE]",
    "set, change or remove an archive's backup password",
    "Authenticate as usual (the current password or an identity), then give the new\n"
    "password, asked twice at a terminal.\n",
    PasswdOptions(), &RunPasswd};

// These static objects register the three commands during static initialization, before main looks
// them up.
Cli::Registration g_create{&kCreate}, g_info{&kInfo}, g_passwd{&kPasswd};

}  // namespace
}  // namespace Tool

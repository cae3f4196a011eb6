/*
 * Reads and writes text key files, each holding one RSA key as a tagged Base64 line.
 * GenerateKeyFiles makes a key pair and writes the private file, then the .pub file.
 * ReadRecipientFile and ReadIdentityFile find the tagged line, decode and import it, check the key
 * kind, and pair the key with its identifier from KeyIdOf. Text that holds private key material
 * lives in WipedText, so it is wiped when it goes out of scope.
 */
#include "tools/safearchive/KeyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "encryption/Hash.h"
#include "encryption/Key.h"
#include "encryption/Rsa.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"

namespace Tool {

namespace {

constexpr uint32_t kExportAll = Encryption::ExportRsaAttributes;
constexpr uint32_t kExportPublic = Encryption::ExportRsaPublicAttributes;
constexpr char kIdentityTag[] = "safearchive-identity-1";
constexpr char kRecipientTag[] = "safearchive-recipient-1";
constexpr uint32_t kIdLength = 16;

// Every failure here becomes an Internal error whose text is the given message.
[[noreturn]] void Fail(const std::string& text) {
  throw Error(ErrorCode::Internal, DiskNames::FromDisk(text));
}

// Text that may hold a secret: wiped when dropped.
struct WipedText {
  std::string s;
  ~WipedText() { SecureWipe(s.data(), s.size()); }
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to out rather than replacing it, so callers can build a line after its tag. Each 3 bytes
// become 4 characters, and a short last group is padded: "Ma" (0x4D 0x61) gives v=0x4D6100 and
// encodes as "TWE=".
void Base64Encode(const Binary& in, std::string& out) {
  const uint8_t* p = in.GetData();
  const uint32_t n = in.GetSize();
  for (uint32_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) |
                       (i + 2 < n ? p[i + 2] : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
}

// Accepts at most two trailing '=' characters. It rejects a length that leaves a single character
// in the last group, since one character cannot hold a whole byte. The buffer is sized for full
// groups plus two bytes, then trimmed to what was written.
bool Base64Decode(const std::string& in, Binary& out) {
  size_t length = in.size();
  while (length > 0 && in[length - 1] == '=') --length;
  if (in.size() - length > 2 || length % 4 == 1) return false;
  out = Binary(static_cast<uint32_t>(length / 4 * 3 + 2));
  uint8_t* dst = out.GetWritableData();
  uint32_t written = 0, bits = 0, count = 0;
  for (size_t i = 0; i < length; ++i) {
    // The NUL check is needed because strchr matches the terminator for '\0'. A '=' inside the
    // text is not in the alphabet, so it fails.
    const char* at = in[i] ? std::strchr(kBase64, in[i]) : nullptr;
    if (!at) return false;
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
    if (++count == 4) {
      dst[written++] = static_cast<uint8_t>(bits >> 16);
      dst[written++] = static_cast<uint8_t>(bits >> 8);
      dst[written++] = static_cast<uint8_t>(bits);
      bits = count = 0;
    }
  }
  // Leftover characters hold partial bytes. For "TWE", bits=79236, giving 79236>>10=0x4D and the
  // low byte of 79236>>2 = 0x61, which is "Ma". Two leftover characters give one byte.
  if (count == 2) dst[written++] = static_cast<uint8_t>(bits >> 4);
  if (count == 3) {
    dst[written++] = static_cast<uint8_t>(bits >> 10);
    dst[written++] = static_cast<uint8_t>(bits >> 2);
  }
  out.SetSize(written);
  return true;
}

// The key bytes of the line that starts with tag.
Binary ReadKeyFile(const std::string& path, const char* tag, bool secret) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;  // looking the text up may change errno
    Fail(Say(Msg::Id::ToolCannotOpenKeyFile, {Arg(path)}) + ": " + std::strerror(err));
  }
  struct stat st {};
  // For a secret file, any group or other permission bit only produces a note; reading goes on.
  if (::fstat(fd, &st) == 0 && secret && (st.st_mode & 077) != 0)
    Note(Say(Msg::Id::ToolKeyFileOpen, {Arg(path), Arg(path)}));
  WipedText text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.s.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 1 MiB has been gathered; the tag is then searched only in what
    // was read.
    if (text.s.size() > (1 << 20)) break;
  }
  SecureWipe(buf, sizeof buf);
  ::close(fd);
  size_t pos = 0;
  while (pos < text.s.size()) {
    size_t end = text.s.find('\n', pos);
    if (end == std::string::npos) end = text.s.size();
    WipedText line;
    line.s = text.s.substr(pos, end - pos);
    pos = end + 1;
    while (!line.s.empty() && (line.s.back() == '\r' || line.s.back() == ' ')) line.s.pop_back();
    const std::string prefix = std::string(tag) + " ";
    // Lines that do not start with the tag and one space, such as the '#' comments, are skipped.
    // Only the first tagged line is used, and if it does not decode, or decodes empty, that is an
    // error rather than a reason to look further.
    if (line.s.compare(0, prefix.size(), prefix) != 0) continue;
    Binary key;
    if (!Base64Decode(line.s.substr(prefix.size()), key) || key.IsEmpty())
      Fail(Say(Msg::Id::ToolKeyDamaged, {Arg(path)}));
    return key;
  }
  Fail(Say(tag == kIdentityTag ? Msg::Id::ToolNoIdentityInFile : Msg::Id::ToolNoRecipientInFile,
           {Arg(path), Arg(tag)}));
}

FacePtr<Encryption::KeyImporter> RsaImporter(Invocation& call) {
  return call.Module().Create<Encryption::KeyImporter>(Encryption::kRsaClassId);
}

// The first 16 bytes of SHA-256 over the public attributes of key.
Binary KeyIdOf(Invocation& call, const FacePtr<Encryption::Key>& key) {
  auto exportable = key.CheckedCast<Encryption::Exportable>("cache");
  auto hash = call.Module().Create<Encryption::Hash>(Encryption::kSha256HashClassId);
  hash->Write(exportable->Export(kExportPublic));
  hash->Flush();
  return hash->GetDigest().Sub(0, kIdLength);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode, bool force) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. Without force, O_EXCL turns an
  // existing file into EEXIST and a message pointing to force.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (force ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) Fail(Say(Msg::Id::ToolExistsForce, {Arg(path)}));
    Fail(Say(Msg::Id::ToolCannotWrite, {Arg(path)}) + ": " + std::strerror(err));
  }
  // An existing file keeps its old mode under O_TRUNC: set it.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Data is forced to disk before success is reported. errno is saved before close can change it.
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    Fail(Say(Msg::Id::ToolCannotWrite, {Arg(path)}) + ": " + std::strerror(err));
  }
}

std::string Today() {
  char buf[32];
  time_t now = ::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  // UTC timestamp in the form year-month-dayThour:minute:secondZ, for the created comment.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

std::string KeyIdText(const Binary& id) {
  // An empty identifier, such as the second entry from ReadIdentityFile, shows as a fixed
  // placeholder instead of an empty hex string.
  return id.IsEmpty() ? "(no identifier)" : HexOf(id.GetData(), id.GetSize());
}

SafeArchive::UserKey ReadRecipientFile(Invocation& call, const std::string& path) {
  Binary blob = ReadKeyFile(path, kRecipientTag, false);
  FacePtr<Encryption::Key> key = RsaImporter(call)->Import(kExportAll, blob, 0);
  // Both readers import with the full export type and then check the key kind, so a private key
  // given as a recipient, or a public key given as an identity, is refused.
  if (key->GetKeyKind() != Encryption::PublicKey) Fail(Say(Msg::Id::ToolNoPublicKey, {Arg(path)}));
  return {KeyIdOf(call, key), blob};
}

std::vector<SafeArchive::UserKey> ReadIdentityFile(Invocation& call, const std::string& path) {
  Binary blob = ReadKeyFile(path, kIdentityTag, true);
  FacePtr<Encryption::Key> key = RsaImporter(call)->Import(kExportAll, blob, 0);
  if (key->GetKeyKind() != Encryption::PrivateKey) Fail(Say(Msg::Id::ToolNoPrivateKey, {Arg(path)}));
  return {{KeyIdOf(call, key), blob}, {Binary(), blob}};
}

Binary GenerateKeyFiles(Invocation& call, const std::string& path, uint32_t bits, bool force) {
  auto factory = call.Module().Create<Encryption::AsymFactory>(Encryption::kRsaClassId);
  FacePtr<Encryption::Key> publicKey, privateKey;
  factory->GenerateKeyPair(bits, publicKey, privateKey, 0);
  // The identifier comes from the public half. It is shown in the key id comment of both files and
  // returned to the caller.
  const Binary id = KeyIdOf(call, publicKey);
  const std::string idText = KeyIdText(id);

  WipedText secret;
  secret.s = "# safearchive identity: a private key. Keep it secret.\n# created: " + Today() +
             "\n# key id: " + idText + "\n" + kIdentityTag + " ";
  Base64Encode(privateKey.CheckedCast<Encryption::Exportable>("cache")->Export(kExportAll),
               secret.s);
  secret.s += "\n";
  std::string pub = "# safearchive recipient: a public key, give it to archive owners.\n# key id: " +
                    idText + "\n" + kRecipientTag + " ";
  Base64Encode(publicKey.CheckedCast<Encryption::Exportable>("cache")->Export(kExportAll), pub);
  pub += "\n";

  // The private file is written first. If the public file then fails, the private file just
  // written is unlinked before the error is rethrown.
  WriteFile(path, secret.s, 0600, force);
  try {
    WriteFile(path + ".pub", pub, 0644, force);
  } catch (const Error&) {
    ::unlink(path.c_str());
    throw;
  }
  return id;
}

}  // namespace Tool

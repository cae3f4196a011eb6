// Fuzz target of the command-line tool's key files (identity and recipient).
//
// Input: the file's content. It is read once as a recipient file and once as
// an identity file, through the tool's own readers and the module the tool
// loads. Either may refuse the file only with the tool's own message or the
// RSA factory's import errors; a file taken gives its key with a 16-byte
// identifier.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/FuzzCheck.h"
#include "tools/safearchive/KeyFiles.h"
#include "tools/safearchive/Session.h"

namespace {

const std::initializer_list<const char*> kImportRefusals = {
    "encrypt-rsa-create-", "encrypt-cryptopp(", "prop-import(", "prop-type("};

Tool::Invocation& Call() {
  static const Cli::Command command{"fuzz", 0, "", "", "", {}, nullptr};
  static Tool::Invocation call(command, Cli::Options({}));
  return call;
}

// The tool's own refusals are plain layers with a text and no text code.
bool ToolRefusal(const Error& e) {
  return e.GetCode() == ErrorCode::Internal && e.GetLayers().back().textCode.empty();
}

template <class F>
void Read(const char* what, F&& read) {
  try {
    const std::vector<SafeArchive::UserKey> keys = read();
    if (keys.empty()) FuzzCheck::Fault(std::string(what) + ": no key");
    for (const SafeArchive::UserKey& key : keys) {
      if (!key.id.IsEmpty() && key.id.GetSize() != 16) FuzzCheck::Fault(std::string(what) + ": an identifier of another length");
    }
  } catch (const Error& e) {
    if (!ToolRefusal(e) && !FuzzCheck::IsOneOf(e, {ErrorCode::Malformed}, kImportRefusals))
      FuzzCheck::Fault(std::string(what) + " failed in a way it may not", e);
  } catch (const std::exception& e) {
    FuzzCheck::Fault(std::string(what) + " let a foreign exception out: " + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Call().Module();  // loads the module, as the tool does at its first key
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzCheck::TempFolder folder("sa-fuzz-key-file");
  const std::string file = folder.Path() + "/key";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != ssize_t(size)) FuzzCheck::Fault("cannot write " + file);
  close(fd);
  Read("the recipient file", [&] { return std::vector{Tool::ReadRecipientFile(Call(), file)}; });
  Read("the identity file", [&] { return Tool::ReadIdentityFile(Call(), file); });
  return 0;
}

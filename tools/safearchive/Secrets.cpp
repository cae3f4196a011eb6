#include "tools/safearchive/Secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "durev/Binary.h"
#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/TerminalMode.h"
#include "tools/safearchive/Interrupts.h"
#include "tools/safearchive/Output.h"

namespace Tool {

namespace {

// A byte buffer wiped on every way out.
struct WipedBytes {
  std::string bytes;
  ~WipedBytes() { SecureWipe(bytes.data(), bytes.size()); }
};

[[noreturn]] void Cancelled() { throw Error(ErrorCode::Cancelled, BaseString()); }

// "<what>: <the system's reason>"; what is the catalogue's text id about
// subject. errno is taken before the text is looked up.
[[noreturn]] void SystemFailure(Msg::Id what, const std::string& subject = {}) {
  const int err = errno;
  throw Error(ErrorCode::Internal,
              DiskNames::FromDisk(Say(what, {Arg(subject)}) + ": " + std::strerror(err)));
}

// Reads one line typed at the terminal; returns false at end of input before
// any byte. Ctrl-C while it waits cancels (an InterruptGuard must be alive).
bool ReadLine(int fd, std::string& out) {
  out.clear();
  for (;;) {
    char c;
    WaitReadable(fd);
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      SystemFailure(Msg::Id::ToolCannotReadPassword);
    }
    if (n == 0) return !out.empty();
    if (c == '\n') break;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// The longest password the tool reads. Every byte of a password goes through
// the archive's key derivation a thousand times, so a file far longer than any
// password is refused before it costs minutes.
constexpr size_t kMaxPassword = 1 << 20;

[[noreturn]] void TooLong(const std::string& source) {
  throw Error(ErrorCode::Internal,
              Msg::Text(Msg::Id::ToolPasswordTooLong, {Arg(source)}));
}

// Reads the first line of fd (without its line end) into out; false at the end
// of input before any byte. A regular file is read in large pieces and its
// offset then set just after the line; anything else a byte at a time, so
// that nothing after the line is taken from it. One buffer, never grown, so
// that no copy of the password is left behind in freed memory.
bool ReadFirstLine(int fd, std::string& out, const std::string& source) {
  struct stat st {};
  const bool seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out.assign(kMaxPassword + 1, '\0');
  size_t have = 0;
  bool ended = false;  // a line end was found
  bool any = false;
  while (have < out.size()) {
    const size_t want = seekable ? out.size() - have : 1;
    const ssize_t n = read(fd, out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      SecureWipe(out.data(), out.size());
      SystemFailure(Msg::Id::ToolCannotReadPassword);
    }
    if (n == 0) break;
    any = true;
    const char* start = out.data() + have;
    if (const void* nl = std::memchr(start, '\n', static_cast<size_t>(n))) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - out.data());
      if (seekable) lseek(fd, static_cast<off_t>(at + 1) - static_cast<off_t>(have + n), SEEK_CUR);
      have = at;
      ended = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  if (!ended && have > kMaxPassword) {
    SecureWipe(out.data(), out.size());
    TooLong(source);
  }
  SecureWipe(out.data() + have, out.size() - have);
  out.resize(have);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return any;
}

Password CheckedPassword(WipedBytes& line, const std::string& source) {
  if (line.bytes.empty())
    throw Error(ErrorCode::Internal,
                Msg::Text(Msg::Id::ToolPasswordEmptyFrom, {Arg(source)}));
  return Password::FromUtf8(line.bytes);
}

class Terminal {
 public:
  Terminal() {
    fd_ = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
      throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolNoTerminal));
  }
  ~Terminal() {
    echoOff_.reset();  // the modes go back while the terminal is still open
    close(fd_);
  }
  void Write(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  // Typed characters stay hidden until the terminal closes. Once is enough: a
  // second change would take the hidden state for the one to restore.
  void EchoOff() {
    if (!echoOff_) echoOff_.emplace(fd_, ECHO, ECHONL, TCSAFLUSH);
  }
  bool ReadLine(std::string& out) { return Tool::ReadLine(fd_, out); }

 private:
  int fd_ = -1;
  std::optional<TerminalMode> echoOff_;
};

}  // namespace

Password::Wiped::~Wiped() { SecureWipe(text.str().data(), text.str().capacity() * sizeof(char16_t)); }

Password Password::FromUtf8(std::string& utf8) {
  Password p;
  p.holder_ = std::make_unique<Wiped>();
  p.holder_->text = BaseString::FromUtf8(utf8);
  SecureWipe(utf8.data(), utf8.size());
  return p;
}

const BaseString& Password::Wide() const {
  static const BaseString empty;
  return holder_ ? holder_->text : empty;
}

Password ReadPasswordFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) SystemFailure(Msg::Id::ToolCannotOpenPasswordFile, path);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxPassword) {
    close(fd);
    throw Error(ErrorCode::Internal,
                Msg::Text(Msg::Id::ToolPasswordFileTooLarge, {Arg(path)}));
  }
  WipedBytes line;
  try {
    ReadFirstLine(fd, line.bytes, path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return CheckedPassword(line, path);
}

Password ReadPasswordFd(int fd) {
  WipedBytes line;
  const std::string source = Say(Msg::Id::ToolDescriptor, {fd});
  ReadFirstLine(fd, line.bytes, source);
  return CheckedPassword(line, source);
}

Password PromptPassword(const std::string& prompt, bool confirm) {
  InterruptGuard guard;
  Terminal tty;
  for (;;) {
    WipedBytes first, second;
    tty.EchoOff();
    tty.Write(prompt);
    if (!tty.ReadLine(first.bytes)) Cancelled();
    if (first.bytes.empty()) {
      tty.Write(Say(Msg::Id::ToolPasswordEmpty) + "\n");
      continue;
    }
    if (!confirm) return Password::FromUtf8(first.bytes);
    tty.Write(Say(Msg::Id::ToolRepeatPassword));
    if (!tty.ReadLine(second.bytes)) Cancelled();
    if (first.bytes == second.bytes) return Password::FromUtf8(first.bytes);
    tty.Write(Say(Msg::Id::ToolPasswordsDiffer) + "\n");
  }
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::string AskLine(const std::string& question) {
  InterruptGuard guard;
  Terminal tty;
  tty.Write(question);
  std::string answer;
  if (!tty.ReadLine(answer)) Cancelled();
  return answer;
}

}  // namespace Tool

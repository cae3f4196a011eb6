#include "tools/safearchive/Secrets.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "durev/Binary.h"
#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "tools/safearchive/Interrupts.h"

namespace Tool {

namespace {

// A byte buffer wiped on every way out.
struct WipedBytes {
  std::string bytes;
  ~WipedBytes() { SecureWipe(bytes.data(), bytes.size()); }
};

[[noreturn]] void Cancelled() { throw Error(ErrorCode::Cancelled, BaseString()); }

[[noreturn]] void SystemFailure(const std::string& what) {
  const int err = errno;
  throw Error(ErrorCode::Internal, DiskNames::FromDisk(what + ": " + std::strerror(err)));
}

// Reads one line from fd; returns false at end of input before any byte.
// With interruptible set, Ctrl-C while it waits cancels (an InterruptGuard
// must be alive).
bool ReadLine(int fd, std::string& out, bool interruptible) {
  out.clear();
  for (;;) {
    char c;
    if (interruptible) WaitReadable(fd);
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      SystemFailure("cannot read the password");
    }
    if (n == 0) return !out.empty();
    if (c == '\n') break;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

Password CheckedPassword(WipedBytes& line, const std::string& source) {
  if (line.bytes.empty())
    throw Error(ErrorCode::Internal, DiskNames::FromDisk("the password read from " + source + " is empty"));
  return Password::FromUtf8(line.bytes);
}

class Terminal {
 public:
  Terminal() {
    fd_ = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw Error(ErrorCode::Internal, DiskNames::FromDisk("no terminal to ask for a password"));
  }
  ~Terminal() {
    if (echoOff_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    close(fd_);
  }
  void Write(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  void EchoOff() {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    if (tcsetattr(fd_, TCSAFLUSH, &t) == 0) echoOff_ = true;
  }
  bool ReadLine(std::string& out) { return Tool::ReadLine(fd_, out, true); }

 private:
  int fd_ = -1;
  termios saved_{};
  bool echoOff_ = false;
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
  if (fd < 0) SystemFailure("cannot open the password file " + path);
  WipedBytes line;
  ReadLine(fd, line.bytes, false);
  close(fd);
  return CheckedPassword(line, path);
}

Password ReadPasswordFd(int fd) {
  WipedBytes line;
  ReadLine(fd, line.bytes, false);
  return CheckedPassword(line, "descriptor " + std::to_string(fd));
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
      tty.Write("The password must not be empty.\n");
      continue;
    }
    if (!confirm) return Password::FromUtf8(first.bytes);
    tty.Write("Repeat the password: ");
    if (!tty.ReadLine(second.bytes)) Cancelled();
    if (first.bytes == second.bytes) return Password::FromUtf8(first.bytes);
    tty.Write("The passwords differ; try again.\n");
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

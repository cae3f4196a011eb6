#include "Passphrase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zembrol.h"

extern char** environ;

namespace Zembrol {
namespace {

// Adds one byte to the answer being read. False once the answer is past the
// limit (the rest of the line is still read and dropped).
bool Take(SecureBytes& answer, uint8_t byte) {
  if (answer.size() >= kMaxAnswer) return false;
  if (answer.size() == answer.capacity()) answer.reserve(answer.empty() ? 64 : answer.size() * 2);
  answer.push_back(byte);
  return true;
}

// Ends the answer: drops a '\r' before the line end, maps empty to cancelled.
int Finish(SecureBytes& answer, bool tooLong) {
  if (tooLong) {
    answer.clear();
    return ZM_E_TOO_LARGE;
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer.empty() ? ZM_E_CANCELLED : ZM_OK;
}

// One line from a descriptor, a byte at a time so that the next line stays
// there for the next question.
int ReadLineFrom(int fd, SecureBytes& answer) {
  bool tooLong = false;
  for (;;) {
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.clear();
      return errno == EBADF ? ZM_E_NOT_VERIFIED : ZM_E_CANCELLED;
    }
    if (n == 0 || byte == '\n') break;
    if (!Take(answer, byte)) tooLong = true;
  }
  return Finish(answer, tooLong);
}

// SAFEARCHIVE_PASSPHRASE_FD: a decimal descriptor number, nothing else.
bool DescriptorFromEnvironment(int& fd) {
  const char* value = std::getenv("SAFEARCHIVE_PASSPHRASE_FD");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  fd = (errno == 0 && *end == '\0' && n >= 0 && n <= INT_MAX) ? static_cast<int>(n) : -1;
  return true;
}

// The askpass program: started without a shell, its output read through a
// pipe to the end (a program that writes more than a line is not left blocked
// on a full pipe), its exit status decides.
int AskProgram(const char* program, const char* prompt, SecureBytes& answer) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return ZM_E_CANCELLED;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(prompt), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return ZM_E_CANCELLED;
  }
  bool lineEnded = false;
  bool tooLong = false;
  std::array<uint8_t, 512> chunk{};
  for (;;) {
    const ssize_t n = read(pipeFds[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !lineEnded; ++i) {
      if (chunk[i] == '\n') {
        lineEnded = true;
      } else if (!Take(answer, chunk[i])) {
        tooLong = true;
      }
    }
  }
  Wipe(chunk.data(), chunk.size());
  close(pipeFds[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    answer.clear();
    return ZM_E_CANCELLED;
  }
  return Finish(answer, tooLong);
}

// Signals that would end the process or stop it while echo is off: caught for
// the time of the question, so that the terminal is restored first and the
// signal then delivered again to whatever handled it before.
constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
volatile sig_atomic_t g_caught = 0;

void Catch(int sig) { g_caught = sig; }

class TerminalQuestion {
 public:
  explicit TerminalQuestion(int fd) : fd_(fd) {}
  ~TerminalQuestion() { Restore(); }

  // Echo off and the signal handlers in place; false when fd is no terminal.
  bool Begin() {
    if (tcgetattr(fd_, &saved_) != 0) return false;
    g_caught = 0;
    struct sigaction action{};
    action.sa_handler = Catch;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
      sigaction(kGuardedSignals[i], &action, &previous_[i]);
    }
    handlersSet_ = true;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    modeSet_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    return modeSet_;
  }

  void Restore() {
    if (modeSet_) {
      tcsetattr(fd_, TCSAFLUSH, &saved_);
      modeSet_ = false;
    }
    if (handlersSet_) {
      for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
        sigaction(kGuardedSignals[i], &previous_[i], nullptr);
      }
      handlersSet_ = false;
      if (const int sig = g_caught) {
        g_caught = 0;
        raise(sig);
      }
    }
  }

 private:
  const int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kGuardedSignals)]{};
  bool modeSet_ = false;
  bool handlersSet_ = false;
};

int AskTerminal(const char* prompt, SecureBytes& answer) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ZM_E_NOT_VERIFIED;
  int result = ZM_E_CANCELLED;
  {
    TerminalQuestion question(fd);
    if (!question.Begin()) {
      question.Restore();
      close(fd);
      return ZM_E_NOT_VERIFIED;
    }
    const size_t promptLength = std::strlen(prompt);
    if (write(fd, prompt, promptLength) == static_cast<ssize_t>(promptLength)) {
      bool tooLong = false;
      bool ended = false;
      // Polled in short steps: a signal delivered to another thread of the
      // process would not interrupt this read.
      while (!ended && g_caught == 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        uint8_t byte = 0;
        const ssize_t n = read(fd, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of input
        if (byte == '\n') {
          ended = true;
        } else if (!Take(answer, byte)) {
          tooLong = true;
        }
      }
      if (ended && g_caught == 0) {
        result = Finish(answer, tooLong);
      } else if (g_caught == 0 && !answer.empty()) {
        result = Finish(answer, tooLong);  // the last line without its end
      }
    }
    if (result != ZM_OK) answer.clear();
    question.Restore();
  }
  close(fd);
  return result;
}

}  // namespace

int AskPassphrase(const char* prompt, SecureBytes& answer) {
  answer.clear();
  int fd = -1;
  if (DescriptorFromEnvironment(fd)) {
    return fd < 0 ? ZM_E_NOT_VERIFIED : ReadLineFrom(fd, answer);
  }
  if (const char* program = std::getenv("SAFEARCHIVE_ASKPASS"); program && *program) {
    return AskProgram(program, prompt, answer);
  }
  return AskTerminal(prompt, answer);
}

}  // namespace Zembrol

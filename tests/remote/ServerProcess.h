// A remote_test_server process (tests/remote/test_server_main.cpp) for the
// tests that call across processes. REMOTE_TEST_SERVER names its executable.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace RemoteTest {

// Serves `name` until the object ends: closing its input ends it. With
// ownSession it runs in a session of its own, as a service does: it has no
// controlling terminal.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& name, bool ownSession = false) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ownSession) ::setsid();
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) {
        if (fd > 2) ::close(fd);
      }
      ::execl(REMOTE_TEST_SERVER, REMOTE_TEST_SERVER, name.c_str(), nullptr);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // The first line tells whether it serves.
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') firstLine_ += c;
  }
  ~ServerProcess() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (ended_) return;
    int status;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& FirstLine() const { return firstLine_; }
  pid_t Pid() const { return pid_; }
  void Kill() { ::kill(pid_, SIGKILL); }

  // False once the process has ended (it is then reaped, and the status kept).
  bool Alive() {
    if (ended_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    ended_ = true;
    return false;
  }
  // How it ended, for a failure message: "signal N" or "exit N".
  std::string HowItEnded() const {
    if (!ended_) return "running";
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "exit " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string firstLine_;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace RemoteTest

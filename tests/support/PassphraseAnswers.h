// Answers to the identity store's passphrase questions, given the way scripts
// give them: lines on a pipe named by SAFEARCHIVE_PASSPHRASE_FD. Each question
// takes one line; end of input answers "cancelled". The variable is put back
// and the pipe closed when the object ends.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/ScopedEnv.h"

namespace TestSupport {

class PassphraseAnswers {
 public:
  // lines: the whole input, "\n" after each answer.
  explicit PassphraseAnswers(const std::string& lines) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (!lines.empty() && write(fds[1], lines.data(), lines.size()) !=
                              static_cast<ssize_t>(lines.size())) {
      throw std::runtime_error("pipe write");
    }
    close(fds[1]);
    readFd_ = fds[0];
    env_.emplace("SAFEARCHIVE_PASSPHRASE_FD", std::to_string(readFd_));
  }
  ~PassphraseAnswers() {
    env_.reset();
    close(readFd_);
  }
  PassphraseAnswers(const PassphraseAnswers&) = delete;
  PassphraseAnswers& operator=(const PassphraseAnswers&) = delete;

 private:
  int readFd_ = -1;
  std::optional<ScopedEnv> env_;
};

}  // namespace TestSupport

// Runs the built safearchive executable the way a user does: its own process,
// a private HOME and XDG folders, no controlling terminal, standard input from
// the test, standard output and error captured.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace ToolTest {

struct Result {
  int exitCode = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

class ToolRunner {
 public:
  ToolRunner();  // makes the private home folder
  ~ToolRunner();
  const std::string& Home() const { return home_; }
  // The bus the tool and the service take for the system bus. By default a
  // path where there is none: no test reaches the machine's real logind.
  void SetSystemBus(const std::string& address) { systemBus_ = address; }
  std::string Path(const std::string& name) const { return home_ + "/" + name; }

  // Sets a variable of the environment the tool runs with (LANG=C unless set
  // here), for the runs that follow.
  void SetEnv(const std::string& name, const std::string& value);

  // Runs `safearchive args...` with stdinData on standard input.
  Result Run(const std::vector<std::string>& args, const std::string& stdinData = {}) const;
  // Runs it with standard input redirected from the file at path, as `< path`.
  Result RunFromFile(const std::vector<std::string>& args, const std::string& path) const;

  // A process left running with its standard input open.
  class Running {
   public:
    Running(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
    Running(Running&& o) noexcept;
    ~Running();
    void Write(const std::string& data);
    void CloseInput();
    void Signal(int sig);
    pid_t Pid() const { return pid_; }
    // Closes the input if still open and waits for the end.
    Result Wait();
    // Like Wait, but kills the process (exit code 128 + 9) when it has not
    // ended after that many seconds: for a test of something that must not
    // hang, so that a hang fails the test instead of stopping the suite.
    Result WaitAtMost(int seconds);
    // Reads standard error until it shows text (true), or until the process
    // closes it or `seconds` pass (false). What was read stays part of the
    // result of Wait.
    bool WaitForError(const std::string& text, int seconds);

   private:
    Result Finish(int64_t deadline);  // ms of CLOCK_MONOTONIC, -1 for none

    pid_t pid_;
    int in_, out_, err_;
    std::string errSoFar_;
  };
  // stdinFile: standard input comes from that file instead of a pipe.
  // program: another executable than the tool, run the same way.
  Running Start(const std::vector<std::string>& args, const std::string& stdinFile = {},
                const std::string& program = {}) const;
  // The per-user service safearchived built beside the tool, with this
  // runner's environment (so the tool run here finds it).
  Running StartService(const std::vector<std::string>& args = {}) const;

  // One exchange on a terminal: wait until the output shows `expect`, then type
  // `reply` (raw bytes, so "\x03" is Ctrl-C).
  struct Exchange {
    std::string expect;
    std::string reply;
  };
  // Runs the command on a new pseudo-terminal (its controlling terminal and
  // its standard input, output and error) and plays the exchanges in order.
  // out gets everything the terminal showed. Gives up after 60 s.
  Result RunOnTerminal(const std::vector<std::string>& args,
                       const std::vector<Exchange>& script) const;

 private:
  std::vector<std::string> Environment() const;
  TestSupport::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> extraEnv_;
  std::string home_;
  std::string systemBus_;
};

// Helpers on disk files.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
std::string RandomText(size_t size, unsigned seed);
unsigned FileMode(const std::string& path);

}  // namespace ToolTest

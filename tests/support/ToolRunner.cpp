/*
 * Starts the tool, or another program, as a child process with a private environment and working
 * folder, and collects what it writes. Start builds a Command before fork, connects pipes or a
 * file to the child's standard streams, and returns a Running that owns the pid and the parent's
 * ends of the pipes. Run and RunFromFile are Start followed by Wait. Running::Finish closes the
 * input, reads both output pipes with Drain until they close, and then reaps the child with
 * WaitFor. RunOnTerminal uses a pseudo-terminal instead and types replies as the expected output
 * arrives.
 */
#include "tests/support/ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The test process's own environment, which Environment scans for the prefixes it passes on to the
// child.
extern char** environ;

namespace ToolTest {

namespace {

void Check(bool ok, const char* what) {
  // Appends the text for the current errno, so callers must call this right after the failing
  // call, before anything else can change errno.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC does not jump when the wall clock is set, so deadlines built from this value
  // stay correct; for example, 3 s and 250000000 ns give 3250 ms.
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Reads both pipes to their end. With a deadline (ms of CLOCK_MONOTONIC), the
// process pid is killed when it has not closed them by then.
void Drain(int out, int err, Result& r, int64_t deadline = -1, pid_t pid = -1) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int timeout = -1;
    if (deadline >= 0) {
      // The poll timeout is recomputed on each turn so that the total wait never goes beyond the
      // deadline; a deadline already passed gives 0.
      timeout = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
      if (timeout == 0) {
        kill(pid, SIGKILL);
        // Dropping the deadline means the kill is sent only once, and reading then continues with
        // no limit until both pipes report their end.
        deadline = -1;
        timeout = -1;
      }
    }
    const int ready = poll(fds, 2, timeout);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable, so a closed pipe gets a read that returns 0 and is
      // then marked done; poll skips the entries whose fd is negative.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The tool's command line and environment, ready for execve in a child.
class Command {
 public:
  Command(const std::vector<std::string>& args, std::vector<std::string> env,
          const std::string& program = SA_TOOL_PATH)
      : env_(std::move(env)) {
    argv_.push_back(program);
    argv_.insert(argv_.end(), args.begin(), args.end());
    // The pointers are taken only after argv_ is complete, because a later push_back could move
    // the strings and leave earlier pointers dangling.
    for (auto& a : argv_) cargv_.push_back(a.data());
    cargv_.push_back(nullptr);
    for (auto& e : env_) cenv_.push_back(e.data());
    cenv_.push_back(nullptr);
  }
  [[noreturn]] void Exec() {
    // execve does not search PATH, so program must be a path to the executable. Both arrays are
    // built before fork, so the child only has to make this call.
    execve(cargv_[0], cargv_.data(), cenv_.data());
    // 127 is the status shells use when a command cannot be run, which tells a failed exec apart
    // from the tool's own exit codes.
    _exit(127);
  }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> cargv_, cenv_;
};

int WaitFor(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; any other failure gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Mirrors the shell convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// home_ is declared after dir_, so dir_ already exists when its Path is read here.
ToolRunner::ToolRunner() : dir_("sa-tool"), home_(dir_.Path()) {
  for (const char* sub : {"/config", "/data", "/run", "/tmp"}) {
    // Any failure throws, so a runner never starts with part of its home missing.
    Check(mkdir((home_ + sub).c_str(), 0700) == 0, "mkdir");
  }
}

ToolRunner::~ToolRunner() = default;

std::vector<std::string> ToolRunner::Environment() const {
  // The child gets only this fixed set plus what follows, not the test's own environment, so
  // configuration, data and temporary files all land under the private home.
  std::vector<std::string> env = {"HOME=" + home_,
                                  "XDG_CONFIG_HOME=" + home_ + "/config",
                                  "XDG_DATA_HOME=" + home_ + "/data",
                                  "XDG_RUNTIME_DIR=" + home_ + "/run",
                                  "TMPDIR=" + home_ + "/tmp",
                                  "LANG=C",
                                  "PATH=/usr/bin:/bin"};
  // Sanitizer settings reach the child so that a sanitized tool reports the same way.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // rfind with position 0 is a starts-with test: only variables that begin with one of the
    // listed prefixes are copied.
    if (v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 || v.rfind("LSAN_", 0) == 0 ||
        v.rfind("SAFEARCHIVE_", 0) == 0 || v.rfind("ZEMBROL_", 0) == 0)
      env.push_back(v);
  }
  env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
  return env;
}

ToolRunner::Running ToolRunner::StartService(const std::vector<std::string>& args) const {
  return Start(args, {}, SA_SERVICE_PATH);
}

ToolRunner::Running ToolRunner::Start(const std::vector<std::string>& args,
                                      const std::string& stdinFile,
                                      const std::string& program) const {
  // O_CLOEXEC on the file and on every pipe end keeps them out of the exec'd program; only the
  // dup2 copies on 0, 1 and 2 survive, because dup2 does not carry the flag over.
  const int file = stdinFile.empty() ? -1 : open(stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
  Check(stdinFile.empty() || file >= 0, "open");
  int in[2], out[2], err[2];
  Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  Command command(args, Environment(), program.empty() ? SA_TOOL_PATH : program);

  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    setsid();  // no controlling terminal: the tool must not find one to ask on
    dup2(file >= 0 ? file : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 126 separates a working folder that cannot be entered from a failed exec (127).
    if (chdir(home_.c_str()) != 0) _exit(126);
    command.Exec();
  }
  if (file >= 0) close(file);
  close(in[0]);
  close(out[1]);
  // The parent must drop the child's ends of the pipes; if it kept its copy of a write end open,
  // Drain would never see end of file on that pipe.
  close(err[1]);
  return Running(pid, in[1], out[0], err[0]);
}

Result ToolRunner::RunOnTerminal(const std::vector<std::string>& args,
                                 const std::vector<Exchange>& script) const {
  std::vector<std::string> env = Environment();
  env.push_back("TERM=dumb");
  Command command(args, std::move(env));

  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal and its standard input, output
  // and error, and gives the parent the master side in master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  Check(pid >= 0, "forkpty");
  if (pid == 0) {
    if (chdir(home_.c_str()) != 0) _exit(126);
    command.Exec();
  }
  Result r;
  size_t step = 0, seen = 0;  // output before `seen` was matched already
  // Wall-clock seconds; since poll waits at most 1 s, the deadline is checked at least once a
  // second even when the child prints nothing.
  const auto deadline = time(nullptr) + 60;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      r.err = "timed out waiting for: " + (step < script.size() ? script[step].expect : "the end");
      break;
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<size_t>(n));
    while (step < script.size()) {
      // The search starts at seen, so text matched by an earlier step cannot satisfy a later one:
      // if two steps both expect "Password:" and the first match ends at offset 19, the second
      // search begins at 19.
      const size_t at = r.out.find(script[step].expect, seen);
      if (at == std::string::npos) break;
      seen = at + script[step].expect.size();
      const std::string& reply = script[step].reply;
      // A partial or failed write leaves the step where it is; reading goes on until the child
      // ends or the deadline passes.
      if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      ++step;
    }
  }
  close(master);
  r.exitCode = WaitFor(pid);
  return r;
}

Result ToolRunner::Run(const std::vector<std::string>& args, const std::string& stdinData) const {
  Running r = Start(args);
  // Wait closes standard input, so the tool sees the end of its input after stdinData.
  r.Write(stdinData);
  return r.Wait();
}

Result ToolRunner::RunFromFile(const std::vector<std::string>& args,
                               const std::string& path) const {
  return Start(args, path).Wait();
}

ToolRunner::Running::Running(Running&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), errSoFar_(std::move(o.errSoFar_)) {
  // The moved-from object gets -1 everywhere, so its destructor neither kills nor waits.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

ToolRunner::Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting reaps the killed child and closes the pipes, so a test that never waits leaves no
    // zombie and no open descriptors behind.
    Wait();
  }
}

void ToolRunner::Running::Write(const std::string& data) {
  // The tool may end before taking everything (an error): ignore EPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  // Loops because write may take only part of the data; it stops at any other error, such as EPIPE
  // once the child has closed its input.
  while (in_ >= 0 && done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
}

void ToolRunner::Running::CloseInput() {
  if (in_ >= 0) close(in_);
  // Setting -1 makes a second call, or a later Finish, do nothing.
  in_ = -1;
}

void ToolRunner::Running::Signal(int sig) { kill(pid_, sig); }

bool ToolRunner::Running::WaitForError(const std::string& text, int seconds) {
  const int64_t deadline = NowMs() + int64_t{seconds} * 1000;
  char buf[4096];
  // Text read by an earlier call is searched first, so a match already seen returns at once.
  while (errSoFar_.find(text) == std::string::npos) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd fd = {err_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    errSoFar_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

Result ToolRunner::Running::Wait() { return Finish(-1); }

Result ToolRunner::Running::WaitAtMost(int seconds) {
  return Finish(NowMs() + int64_t{seconds} * 1000);
}

Result ToolRunner::Running::Finish(int64_t deadline) {
  CloseInput();
  Result r;
  // Moving in what WaitForError has read so far keeps it at the front of err, ahead of what Drain
  // appends.
  r.err = std::move(errSoFar_);
  // Draining happens before waitpid because a child blocked writing to a full pipe would never
  // exit.
  Drain(out_, err_, r, deadline, pid_);
  close(out_);
  close(err_);
  out_ = err_ = -1;
  r.exitCode = WaitFor(pid_);
  // Marks the process as reaped, so the destructor does not kill it again.
  pid_ = -1;
  return r;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string RandomText(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The seed sets the start state, so the same size and seed always give the same text; a seed of
  // 0 gives a start state of 7.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each byte is the low eight bits of the state after a xorshift step.
    c = static_cast<char>(x);
  }
  return s;
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  // 0 when the file cannot be inspected, such as when it is missing.
  if (stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits together with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

}  // namespace ToolTest

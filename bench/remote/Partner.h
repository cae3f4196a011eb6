// The far process of the remote benchmarks: a remote_bench_server started
// with the given arguments, and the CPU time it spends while a benchmark runs.
// REMOTE_BENCH_SERVER names the program built beside the benchmark;
// $REMOTE_BENCH_SERVER overrides it (to compare builds, each bench with its
// own partner).
#pragma once
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace RemoteBench {

inline const char* ServerPath() {
  const char* path = std::getenv("REMOTE_BENCH_SERVER");
  return path != nullptr && *path != '\0' ? path : REMOTE_BENCH_SERVER;
}

// A new runtime folder for this process and the partners it starts, set as
// $XDG_RUNTIME_DIR. It holds the server's socket and the call mutexes' lock
// files; a session's XDG_RUNTIME_DIR is a tmpfs, so the bench takes one too
// where there is one. The caller removes it.
inline std::string MakeRuntimeFolder() {
  std::string dir = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                    std::string("/sa-remote-bench-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

// A remote_bench_server process; stdin closing (or SIGKILL) ends it. keepFd
// stays open in it (the descriptor of the ping-pong partner's socket).
class Partner {
 public:
  explicit Partner(const std::vector<std::string>& args, int keepFd = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
      std::vector<char*> argv{const_cast<char*>(ServerPath())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ServerPath(), argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Partner() {
    ::close(input_);
    ::close(output_);
    int status;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;

  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The CPU time all threads of a process have run, in nanoseconds.
inline uint64_t ProcessCpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      uint64_t ns = 0;
      if (stat >> ns) total += ns;
    }
    ::closedir(dir);
  }
  return total;
}

// CPU time the partner process spent while a benchmark ran, per iteration, as
// the counter "partner_cpu_us": on a busy machine a steadier measure of the
// far side's work than the wall-clock time.
class PartnerCpu {
 public:
  PartnerCpu(benchmark::State& state, const Partner& partner)
      : state_(state), pid_(partner.Pid()), start_(ProcessCpuNs(pid_)) {}
  ~PartnerCpu() {
    const double n = double(std::max<int64_t>(state_.iterations(), 1));
    state_.counters["partner_cpu_us"] = double(ProcessCpuNs(pid_) - start_) / 1e3 / n;
  }
  PartnerCpu(const PartnerCpu&) = delete;
  PartnerCpu& operator=(const PartnerCpu&) = delete;

 private:
  benchmark::State& state_;
  const pid_t pid_;
  const uint64_t start_;
};

}  // namespace RemoteBench

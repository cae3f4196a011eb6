/*
 * Runs a shell command through popen, discards its standard error, and returns its exit status
 * together with all of its standard output.
 */
#include "TestStreams.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>

namespace EncryptionTest {

std::pair<int, std::string> RunCommand(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // A command ended by a signal reports -1, the same as a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace EncryptionTest

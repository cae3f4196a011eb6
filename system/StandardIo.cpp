// "CID_System::StandardIo" over descriptors 0, 1 and 2.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "system/StandardIo.h"

namespace System {
namespace {

// Serves the standard streams directly by descriptor: the stream number itself is passed to fstat,
// fcntl, isatty, write and read, and values above ErrorOutput are refused.
class StandardIoImpl final : public Object::Impl<StandardIoImpl, StandardIo> {
 public:
  // A stream is usable when its descriptor is open, it isn't /dev/null, and its access mode allows
  // its direction. Example: an output opened O_RDONLY gives false, while O_RDWR passes for every
  // stream.
  bool IsUsable(uint32_t stream) override {
    if (stream > ErrorOutput) return false;
    struct stat st;
    if (::fstat(int(stream), &st) != 0) return false;
    // /dev/null (what a daemon's streams usually are) reaches nobody.
    if (S_ISCHR(st.st_mode)) {
      struct stat null;
      // Matching on the device number catches /dev/null under any path it was opened by.
      if (::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) return false;
    }
    const int flags = ::fcntl(int(stream), F_GETFL);
    if (flags < 0) return false;
    const int mode = flags & O_ACCMODE;
    return stream == Input ? mode != O_WRONLY : mode != O_RDONLY;
  }
  bool IsTerminal(uint32_t stream) override { return stream <= ErrorOutput && ::isatty(int(stream)); }
  void WriteText(uint32_t stream, const BaseString& text) override {
    // Only the two outputs can be written; Input raises with EBADF in the error text.
    if (stream != Output && stream != ErrorOutput) {
      throw Error::Internal("stdio", ErrorCode::Internal, "stdio-write(%u,%d)", stream, EBADF);
    }
    const std::string bytes = text.ToUtf8();
    size_t done = 0;
    while (done < bytes.size()) {
      // Writes can be partial, so the loop resumes at `done`. EINTR is retried, and a zero-byte
      // write is raised as EIO so the loop can't spin.
      const ssize_t n = ::write(int(stream), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw Error::Internal("stdio", ErrorCode::Internal, "stdio-write(%u,%d)", stream,
                              n < 0 ? errno : EIO);
      }
      done += size_t(n);
    }
  }
  bool ReadLine(BaseString& line) override {
    // One byte at a time: nothing beyond the line is taken from the
    // descriptor, so a child that inherits it reads on from there.
    std::string bytes;
    for (;;) {
      char c;
      const ssize_t n = ::read(Input, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error::Internal("stdio", ErrorCode::Internal, "stdio-read(%d)", errno);
      // End of input with nothing read gives false. A last line without a newline is still
      // returned as a line.
      if (n == 0) {
        if (bytes.empty()) return false;
        break;
      }
      if (c == '\n') break;
      bytes.push_back(c);
    }
    // Strips one trailing carriage return so that CRLF input gives the same text as LF input.
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    line = BaseString::FromUtf8(bytes);
    return true;
  }
};

Module::FactoryRegistration g_standardIo{
    {kStandardIoClsid, &Object::CreatorOf<StandardIoImpl>}};

}  // namespace
}  // namespace System

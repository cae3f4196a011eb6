/*
 * Changes a descriptor's terminal local flags for the object's lifetime, restoring the saved
 * settings at destruction only if the change was applied.
 */
#include "durev/TerminalMode.h"

TerminalMode::TerminalMode(int fd, tcflag_t clear, tcflag_t set, int when) noexcept
    : fd_(fd), when_(when) {
  if (tcgetattr(fd_, &saved_) != 0) return;
  termios changed = saved_;
  changed.c_lflag &= ~clear;
  changed.c_lflag |= set;
  // Without canonical mode, a read returns after one byte, with no timeout.
  if ((changed.c_lflag & ICANON) == 0) {
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  }
  active_ = tcsetattr(fd_, when_, &changed) == 0;
}

TerminalMode::~TerminalMode() {
  if (active_) tcsetattr(fd_, when_, &saved_);
}

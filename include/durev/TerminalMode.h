// A terminal's modes changed for a while: the guard changes the local modes of
// a terminal and puts back what it found when it ends.
#pragma once
#include <termios.h>

class TerminalMode {
 public:
  // Clears `clear` and sets `set` in the local modes (c_lflag) of fd. Without
  // ICANON a read returns each byte as it comes (VMIN 1, VTIME 0). `when` is
  // TCSANOW, or TCSAFLUSH to drop input typed before the change (and after it,
  // at the restore). Nothing happens when fd is not a terminal.
  TerminalMode(int fd, tcflag_t clear, tcflag_t set, int when = TCSANOW) noexcept;
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Whether the modes were changed (and will be restored).
  bool IsActive() const noexcept { return active_; }

 private:
  int fd_;
  int when_;
  termios saved_{};
  bool active_ = false;
};

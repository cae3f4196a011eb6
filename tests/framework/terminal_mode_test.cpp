/*
 * Tests TerminalMode, a guard that clears and sets local-mode flags on a terminal for its lifetime
 * and restores the earlier settings when destroyed. A pseudo-terminal gives each test a real
 * terminal whose settings can be read with tcgetattr. The cases cover raw key input, hidden input
 * that still echoes newlines, nested guards unwinding in reverse order, and descriptors that are
 * not terminals.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "durev/TerminalMode.h"

namespace {

// A pseudo-terminal pair; slave is the terminal a program would see.
class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pair from becoming the test's controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    // grantpt and unlockpt must succeed before the slave can be opened by its name.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  // A failed read is reported and yields zeroed settings.
  termios Modes() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  int master_ = -1;
  int slave_ = -1;
};

}  // namespace

TEST_F(PseudoTerminal, RawKeysForTheGuardsLifetime) {
  const termios before = Modes();
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    // The flags to clear come first, then the flags to set. Clearing ICANON is expected to also
    // set VMIN to 1 and VTIME to 0, so each key is returned at once.
    const TerminalMode raw(slave_, ICANON | ECHO, 0);
    EXPECT_TRUE(raw.IsActive());
    const termios during = Modes();
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
  }
  const termios after = Modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST_F(PseudoTerminal, HiddenInputKeepsLinesAndShowsTheNewline) {
  const termios before = Modes();
  {
    // The fourth argument is the tcsetattr action; TCSAFLUSH also discards unread input.
    const TerminalMode hidden(slave_, ECHO, ECHONL, TCSAFLUSH);
    ASSERT_TRUE(hidden.IsActive());
    const termios during = Modes();
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ECHONL);
    EXPECT_TRUE(during.c_lflag & ICANON);
  }
  EXPECT_EQ(Modes().c_lflag, before.c_lflag);
}

TEST_F(PseudoTerminal, NestedGuardsUnwindToTheFirstState) {
  const termios before = Modes();
  {
    const TerminalMode outer(slave_, ECHO, 0);
    {
      const TerminalMode inner(slave_, ICANON, 0);
      // The inner guard clears ICANON on top of the ECHO that the outer guard already cleared.
      EXPECT_FALSE(Modes().c_lflag & (ICANON | ECHO));
    }
    // Leaving the inner guard restores the state the outer guard set up, not the original one.
    EXPECT_TRUE(Modes().c_lflag & ICANON);
    EXPECT_FALSE(Modes().c_lflag & ECHO);
  }
  EXPECT_EQ(Modes().c_lflag, before.c_lflag);
}

TEST(TerminalMode, DoesNothingOnWhatIsNoTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    // A pipe fails the terminal check, so the guard is inactive and its destructor changes
    // nothing; -1 behaves the same.
    const TerminalMode guard(p[0], ICANON | ECHO, 0);
    EXPECT_FALSE(guard.IsActive());
  }
  const TerminalMode closed(-1, ECHO, 0);
  EXPECT_FALSE(closed.IsActive());
  close(p[0]);
  close(p[1]);
}

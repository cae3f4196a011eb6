// The terminal backend: the status line, questions answered by keys read from
// a stream, and Ctrl-C pressing Cancel of a running progress dialog.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "durev/Error.h"
#include "gui/Accelerators.h"
#include "gui/TerminalDialogs.h"
#include "messages/Msg.h"
#include "tests/support/Eventually.h"

namespace Gui {
namespace {

// Keys written to a pipe stand in for the keyboard; the picture goes to a
// memory file that the test reads back.
class TerminalFixture : public ::testing::Test {
 protected:
  // The dialogs read keys from the pipe's read end while the test writes into keys_[1]. The
  // picture goes to an anonymous memory file, so nothing reaches the real terminal. SetStreams is
  // called only after both descriptors exist.
  void SetUp() override {
    ASSERT_EQ(pipe(keys_), 0);
    screen_ = memfd_create("terminal", 0);
    ASSERT_GE(screen_, 0);
    dialogs_ = MakeObject<TerminalDialogs>();
    dialogs_->SetStreams(keys_[0], screen_);
  }
  // keys_[1] is checked because a test may already have closed it and set it to -1 to simulate the
  // end of input.
  void TearDown() override {
    close(keys_[0]);
    if (keys_[1] >= 0) close(keys_[1]);
    close(screen_);
  }
  // All the bytes go in one write, so a whole key sequence is in the pipe before the dialog starts
  // reading. A short write fails the test.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(keys_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // pread from offset zero leaves the file's own offset alone. The dialogs keep appending where
  // they were, and the screen can be read again at any time, even while a progress dialog is still
  // drawing.
  std::string Screen() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(screen_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // -1 marks a descriptor that is not open. TearDown relies on this for keys_[1].
  int keys_[2] = {-1, -1};
  int screen_ = -1;
  FacePtr<TerminalDialogs> dialogs_;
};

TEST(TerminalRendering, ButtonsShowTheirKeys) {
  const std::vector<TerminalButton> buttons{
      {Answer::Overwrite, Msg::Text(Msg::Id::DlgOverwrite)},
      {Answer::Skip, Msg::Text(Msg::Id::DlgSkip)},
      {Answer::OverwriteAll, Msg::Text(Msg::Id::DlgOverwriteAll)},
      {Answer::SkipAll, Msg::Text(Msg::Id::DlgSkipAll)},
      {Answer::Cancel, Msg::Text(Msg::Id::DlgCancel)}};
  // Two labels start with O and two with S, so "Overwrite all" and "Skip all" bracket v and k.
  // That keeps every key unique.
  EXPECT_EQ(RenderButtons(buttons), "[O]verwrite, [S]kip, O[v]erwrite all, S[k]ip all, [C]ancel");

  // Matching ignores case ('O'). Enter, as either '\n' or '\r', gives the default passed as the
  // third argument. Escape, Ctrl-C (0x03) and -1 for end of input give Cancel. A key no button
  // owns gives 0.
  const struct {
    int key;
    uint32_t answer;
  } cases[] = {{'o', Answer::Overwrite},    {'O', Answer::Overwrite},  {'s', Answer::Skip},
               {'v', Answer::OverwriteAll}, {'k', Answer::SkipAll},    {'c', Answer::Cancel},
               {'\n', Answer::Overwrite},   {'\r', Answer::Overwrite}, {0x1b, Answer::Cancel},
               {0x03, Answer::Cancel},      {-1, Answer::Cancel},      {'x', 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerForKey(c.key, buttons, Answer::Overwrite), c.answer) << c.key;
  }
}

// Labels in Russian and Greek: the key typed is one character sent as UTF-8,
// matched in either case against the label's accelerator.
TEST(TerminalRendering, LettersBeyondAsciiPressTheirButtons) {
  // The '&' marks the accelerator letter. In the Cancel label it comes before the second letter,
  // so т rather than the first letter presses Cancel.
  const std::vector<TerminalButton> russian{{Answer::Overwrite, BaseString(u"&Да")},
                                            {Answer::Skip, BaseString(u"&Нет")},
                                            {Answer::Cancel, BaseString(u"О&тмена")}};
  const std::vector<TerminalButton> greek{{Answer::Overwrite, BaseString(u"&Ναι")},
                                          {Answer::Skip, BaseString(u"Ό&χι")},
                                          {Answer::Cancel, BaseString(u"&Άκυρο")}};
  const struct {
    const std::vector<TerminalButton>* buttons;
    const char* typed;  // the bytes of one key press
    uint32_t answer;
  } cases[] = {
      {&russian, "\xD0\xB4", Answer::Overwrite},     // д
      {&russian, "\xD0\x94", Answer::Overwrite},     // Д
      {&russian, "\xD0\xBD", Answer::Skip},      // н
      {&russian, "\xD0\xA2", Answer::Cancel},  // Т
      {&russian, "\xD0\xB0", 0},               // а: no button's key
      {&russian, "\xD0", 0},                    // cut short
      {&greek, "\xCE\xBD", Answer::Overwrite},       // ν
      {&greek, "\xCE\x9D", Answer::Overwrite},       // Ν
      {&greek, "\xCF\x87", Answer::Skip},        // χ
      {&greek, "\xCE\xA7", Answer::Skip},        // Χ
      {&greek, "\xCE\x86", Answer::Cancel},    // Ά
      {&greek, "\xCE\xAC", Answer::Cancel},    // ά
      {&greek, "\xE0\x81\x81", 0},            // overlong
      {&greek, "\x9D", 0},                      // a stray continuation byte
      {&greek, "\n", Answer::Overwrite},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.typed;
    size_t at = 1;
    // KeyFromUtf8 gets the lead byte and a callback that pulls each further byte. The callback
    // returns -1 once the bytes run out. For the cut-short case that -1 makes a key no button
    // matches, and at stays 1, which equals the size.
    const int key = KeyFromUtf8(static_cast<unsigned char>(bytes[0]), [&]() -> int {
      return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1;
    });
    EXPECT_EQ(AnswerForKey(key, *c.buttons, Answer::Overwrite), c.answer) << bytes;
    // The counter proves the decoder asks for exactly the character's length. It must neither stop
    // early nor take a byte of the next key.
    EXPECT_EQ(at, bytes.size()) << bytes;  // the whole character is read, nothing more
  }
  // Three-byte characters decode as well.
  const std::string yen = "\xE3\x82\xA2";  // ア
  size_t at = 1;
  // With lead byte 0xE3 the decoder pulls exactly two more bytes. The key it returns is the code
  // point itself.
  EXPECT_EQ(KeyFromUtf8(0xE3, [&]() -> int { return static_cast<unsigned char>(yen[at++]); }),
            0x30A2);
}

TEST(TerminalRendering, StatusLineFitsAndShowsCounts) {
  ProgressModel model;
  // Of four items, one finished, one was skipped and a third has started. The count 2/4 takes both
  // done items, and the bar of 20 cells is half filled.
  model.SetTotal(4, KindEncrypt);
  model.StartItem(u"a", 0);
  model.FinishItem(ItemStatus::Finished);
  model.StartItem(u"b", 0);
  model.FinishItem(ItemStatus::Skipped);
  model.StartItem(u"docs\\reports\\2024\\\u00fcbersicht-of-a-very-long-name.txt", 3);

  // In the path the backslashes become slashes and ü is written as UTF-8.
  const std::string wide = RenderProgressLine(model, u"Encrypt files", false, 200);
  EXPECT_EQ(wide,
            "Encrypt files [##########----------] 2/4, 1 Skipped  "
            "docs/reports/2024/\xc3\xbc"
            "bersicht-of-a-very-long-name.txt");

  const std::string narrow = RenderProgressLine(model, u"Encrypt files", false, 60);
  // At width 60 the title, bar and counts stay whole and only the path's tail survives behind
  // "...". The result is 59 columns, one less than the width.
  EXPECT_EQ(narrow, "Encrypt files [##########----------] 2/4, 1 Skipped  ...txt");

  const std::string cancelling = RenderProgressLine(model, u"Encrypt files", true, 200);
  EXPECT_EQ(cancelling,
            "Encrypt files Cancel in progress. Please wait until an operation with current "
            "file will be finished...");
  // While cancelling, a fixed notice replaces bar and counts. At width 41 it is cut to 40 columns
  // ending in "...", again one under the width.
  EXPECT_EQ(RenderProgressLine(model, u"Encrypt files", true, 41),
            "Encrypt files Cancel in progress. Ple...");

  ProgressModel listing;
  listing.SetTotal(1, KindMoveOrList);
  for (const char16_t* folder : {u"a", u"b"}) {
    listing.StartItem(folder, 0);
    listing.FinishItem(ItemStatus::Finished);
  }
  // For this kind the count is the bare number of items done (2, more than the total of 1), and
  // the bar is full.
  EXPECT_EQ(RenderProgressLine(listing, u"Creating a list of files", false, 80),
            "Creating a list of files [####################] 2");
}

TEST_F(TerminalFixture, OverwriteQuestionTakesAKey) {
  Type("k");
  // "k" is Skip all's key. The shown path has its backslash turned into a slash.
  EXPECT_EQ(dialogs_->AskOverwrite(u"docs\\a.txt", false), Answer::SkipAll);
  const std::string screen = Screen();
  EXPECT_NE(screen.find("File exists. Overwrite?"), std::string::npos) << screen;
  EXPECT_NE(screen.find("docs/a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("S[k]ip all"), std::string::npos) << screen;
}

TEST_F(TerminalFixture, SingleItemOverwriteOffersOnlyOverwriteAndCancel) {
  // With a single item only Overwrite and Cancel are offered. s, k and v are read and ignored
  // instead of cancelling, so the question ends only at c.
  Type("skvc");  // the first three are not offered and are passed over
  EXPECT_EQ(dialogs_->AskOverwrite(u"a.txt", true), Answer::Cancel);
  const std::string screen = Screen();
  EXPECT_EQ(screen.find("[S]kip"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("all"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[O]verwrite, [C]ancel? "), std::string::npos) << screen;
}

TEST_F(TerminalFixture, EscapeSequencesAreReadWholeAndOnlyEscapeCancels) {
  const struct {
    const char* name;
    std::string keys;
    uint32_t answer;
  } cases[] = {
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[Dk", Answer::SkipAll},
      {"arrows in application mode", "\x1bOA\x1bOBs", Answer::Skip},
      {"a key with modifiers", "\x1b[1;5Cv", Answer::OverwriteAll},
      {"function keys", "\x1b[15~\x1bOPk", Answer::SkipAll},
      {"Alt with an accelerator", "\x1bk", Answer::SkipAll},
      {"Alt with another key", "\x1bxs", Answer::Skip},
      {"Alt with Enter", "\x1b\r", Answer::Overwrite},
      {"Escape alone", "\x1b", Answer::Cancel},
      {"Escape twice", "\x1b\x1b", Answer::Cancel},
  };
  // Each case is a fresh question. Whole escape sequences are swallowed, so letters such as A, B,
  // C, D, O, P or ~ inside them never count as keys. Escape followed by a key counts as that key
  // alone, and Escape alone or doubled cancels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Type(c.keys);
    EXPECT_EQ(dialogs_->AskOverwrite(u"a.txt", false), c.answer);
    // Every byte of the keys was taken by that question.
    pollfd p{keys_[0], POLLIN, 0};
    // A zero-timeout poll finds nothing left in the pipe, so each case starts with an empty input.
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
}

TEST_F(TerminalFixture, ErrorQuestionAndEndOfInput) {
  Type("a");
  // With several items, "a" answers Ignore all. For a single item Enter gives Ignore as the
  // default.
  EXPECT_EQ(
      dialogs_->AskError(u"Access denied to source file.", u"Permission denied", u"x\\y", false),
      Answer::IgnoreAll);
  Type("\n");
  EXPECT_EQ(dialogs_->AskError(u"first", u"", u"y", true), Answer::Ignore);
  Type("a");  // Ignore all is not offered for a single item
  close(keys_[1]);
  keys_[1] = -1;
  // The ignored "a" is followed by a closed pipe. The end of input then answers Cancel instead of
  // blocking.
  EXPECT_EQ(dialogs_->AskError(u"first", u"", u"y", true), Answer::Cancel);
  const std::string screen = Screen();
  // The message, its detail and its path each take their own line, the last two indented by two
  // spaces.
  EXPECT_NE(screen.find("Error: Access denied to source file.\n  Permission denied\n  x/y\n"),
            std::string::npos)
      << screen;
}

TEST_F(TerminalFixture, ProgressRunsTheWorkElsewhereAndDrawsTheLine) {
  FacePtr<ProgressDialog> dialog = dialogs_->CreateProgressDialog(u"Decrypt files");
  const std::thread::id opener = std::this_thread::get_id();
  std::thread::id worker;
  // RunModal runs the work on another thread while the opening thread waits. It returns the value
  // given to End.
  const uint32_t result = dialog->RunModal([&] {
    worker = std::this_thread::get_id();
    dialog->SetTotal(1, KindDecrypt);
    dialog->StartItem(u"only.txt", 1);
    // One redraw shows the item before it finishes.
    EXPECT_TRUE(TestSupport::Eventually(
        [&] { return Screen().find("0/1  only.txt") != std::string::npos; }));
    dialog->FinishItem(ItemStatus::Finished);
    dialog->End(1);
  });
  EXPECT_EQ(result, 1u);
  EXPECT_NE(worker, opener);
  const std::string screen = Screen();
  // Each redraw returns to column 0 with \r and erases the rest of the old line with ESC [K.
  EXPECT_NE(screen.find("\rDecrypt files [--------------------] 0/1  only.txt\x1b[K"),
            std::string::npos)
      << screen;
  // The line is cleared when the dialog ends.
  EXPECT_EQ(screen.substr(screen.size() - 4), "\r\x1b[K");
}

TEST_F(TerminalFixture, CtrlCPressesCancelAndTheCurrentItemFinishes) {
  FacePtr<ProgressDialog> dialog = dialogs_->CreateProgressDialog(u"Encrypt files");
  bool finishedAfterCancel = false;
  dialog->RunModal([&] {
    dialog->SetTotal(2, KindEncrypt);
    dialog->StartItem(u"first", 1);
    // The dialog's SIGINT handler is installed while RunModal runs. raise() on the working thread
    // reaches it, and the cancel flag is set without stopping the item.
    raise(SIGINT);
    // The working thread sees the cancel only between items.
    finishedAfterCancel = TestSupport::Eventually([&] { return dialog->IsCancelled(); });
    dialog->FinishItem(ItemStatus::Finished);
  });
  EXPECT_TRUE(finishedAfterCancel);
  EXPECT_TRUE(dialog->IsCancelled());
  // The process's own action for Ctrl-C is back once the dialog is gone.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  // This expects the process to have had the default action before the dialog, which it then
  // restores.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(TerminalFixture, PoliciesAreKept) {
  // Ask is the default overwrite policy. SetPolicies stores both policies together.
  EXPECT_EQ(dialogs_->GetOverwritePolicy(), OverwritePolicy::Ask);
  dialogs_->SetPolicies(OverwritePolicy::SkipAll, ErrorPolicy::Stop);
  EXPECT_EQ(dialogs_->GetOverwritePolicy(), OverwritePolicy::SkipAll);
  EXPECT_EQ(dialogs_->GetErrorPolicy(), ErrorPolicy::Stop);
}

}  // namespace
}  // namespace Gui

namespace Gui {
namespace {

TEST_F(TerminalFixture, GeneralMessageBoxTakesButtonKeysAndAsksForTheCheckBox) {
  const struct {
    std::string keys;
    uint32_t flags;
    bool checkedBefore;
    int32_t index;
    bool checkedAfter;
  } cases[] = {
      {"ty", 0, false, 1, true},        // second button, then Yes for the check box
      {"\rn", 0x20000, true, 2, false}, // Enter presses the default (third) button
      {"\x04\r", 0, true, -1, true},    // Ctrl-D closes; Enter keeps the check box
      // A box that cannot be closed asks again.
      {"\x04o\r", BoxFlag::NoClose, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    Type(c.keys);
    // The check box is passed by reference. Its starting value is what Enter keeps at the
    // check-box question.
    bool checked = c.checkedBefore;
    // Ctrl-D closes the box with -1, yet the check-box question is still asked. With NoClose,
    // Ctrl-D is ignored and "o" then picks index 0.
    EXPECT_EQ(dialogs_->GeneralMessageBox(0, u"Go on?", u"Caption", 0, {u"&One", u"&Two", u"T&hree"},
                                          c.flags, 0, u"Don't display this message again", checked),
              c.index);
    EXPECT_EQ(checked, c.checkedAfter);
  }
  const std::string screen = Screen();
  EXPECT_NE(screen.find("Caption: Go on?"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[O]ne, [T]wo, T[h]ree? "), std::string::npos) << screen;
  EXPECT_NE(screen.find("Don't display this message again"), std::string::npos) << screen;
}

}  // namespace
}  // namespace Gui

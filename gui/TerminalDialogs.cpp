#include "gui/TerminalDialogs.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "durev/TerminalMode.h"
#include "gui/Accelerators.h"
#include "gui/MessageBoxStyle.h"
#include "gui/ProgressDialogBase.h"
#include "messages/Msg.h"

namespace Gui {
namespace {

// Ctrl-C while a terminal dialog is up. The first press is counted and read by
// whoever shows a dialog; a second one restores the default action and ends the
// process, as users expect from a program that does not stop quickly enough.
std::atomic<int> gInterrupts{0};
std::mutex gSignalMutex;
int gSignalUsers = 0;
struct sigaction gPreviousAction;

void OnInterrupt(int) {
  if (gInterrupts.fetch_add(1) + 1 >= 2) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

class InterruptGuard {
 public:
  InterruptGuard() {
    std::lock_guard lock(gSignalMutex);
    if (gSignalUsers++ == 0) {
      gInterrupts.store(0);
      struct sigaction action {};
      action.sa_handler = &OnInterrupt;
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, &gPreviousAction);
    }
  }
  ~InterruptGuard() {
    std::lock_guard lock(gSignalMutex);
    if (--gSignalUsers == 0) sigaction(SIGINT, &gPreviousAction, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};


// Keys that send more than one byte begin with Escape: arrows and function keys
// send ESC [ ... or ESC O x, and Alt with a key sends ESC and that key. The
// bytes of one key arrive together, so a lone Escape is an ESC that nothing
// follows within a short wait.
constexpr int kEscape = 0x1b;
constexpr int kEscapeWaitMs = 100;
constexpr int kSequence = 0x100;  // a whole sequence that answers nothing
constexpr int kMaxSequence = 64;

// The next byte of fd if one comes within ms milliseconds, else -1 (also at
// the end of the input).
int ByteWithin(int fd, int ms) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(ms);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : -1;
  }
}

// Reads what follows an ESC that was just read: kEscape for Escape alone (or
// pressed twice), the key itself for Alt with a key, kSequence for a CSI or SS3
// sequence (arrows, function keys, keys with modifiers), read to its end.
int KeyAfterEscape(int fd) {
  const int next = ByteWithin(fd, kEscapeWaitMs);
  if (next < 0 || next == kEscape) return kEscape;
  if (next == 'O') {
    // SS3: one more byte names the key; without one it was Alt+O.
    return ByteWithin(fd, kEscapeWaitMs) < 0 ? next : kSequence;
  }
  if (next != '[') return next;
  // CSI: parameter and intermediate bytes (0x20 to 0x3F) up to a final byte
  // (0x40 to 0x7E). A sequence cut short still answers nothing.
  for (int length = 0; length < kMaxSequence; ++length) {
    const int byte = ByteWithin(fd, kEscapeWaitMs);
    if (byte < 0) return length == 0 ? next : kSequence;  // Alt+[ when alone
    if (byte < 0x20 || byte > 0x3F) return kSequence;
  }
  return kSequence;
}

// Columns a UTF-8 string takes, counting every code point as one column.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The last `columns` code points of s, behind "..." when cut.
std::string TailToFit(const std::string& s, size_t columns) {
  if (Columns(s) <= columns) return s;
  if (columns <= 3) return std::string(columns, '.');
  size_t keep = columns - 3;
  size_t start = s.size();
  while (start > 0 && keep > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) --keep;
  }
  return "..." + s.substr(start);
}

// The first `columns` code points of s, followed by "..." when cut.
std::string HeadToFit(const std::string& s, size_t columns) {
  if (Columns(s) <= columns) return s;
  if (columns <= 3) return std::string(columns, '.');
  size_t keep = columns - 3;
  size_t end = 0;
  while (end < s.size() && keep > 0) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    --keep;
  }
  return s.substr(0, end) + "...";
}

// Names as the disk has them, with control characters escaped: a name must not
// be able to move the cursor or recolour the terminal.
std::string DisplayPath(const BaseString& archiveStylePath) {
  std::u16string s = archiveStylePath.str();
  for (char16_t& c : s) {
    if (c == u'\\') c = u'/';
  }
  return DiskNames::PrintableWide(s, false);
}

std::string OneLine(const BaseString& text) {
  std::string s = DiskNames::ToDisk(text.str());
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      while (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\n')) ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return DiskNames::Printable(out, false);
}

class TerminalProgressDialog final : public ProgressDialogBase {
 public:
  TerminalProgressDialog(BaseString caption, std::shared_ptr<TerminalScreen> screen)
      : ProgressDialogBase(std::move(caption)), screen_(std::move(screen)) {}

  // A Ctrl-C counts at once, not only when the loop below next looks: the
  // work asks between items, and a run of small items may be over before.
  bool IsCancelled() override {
    if (watching_.load() && gInterrupts.load() != interruptsAtStart_.load()) Cancel();
    return ProgressDialogBase::IsCancelled();
  }

 protected:
  // Ctrl-C is caught from before the work starts until it has returned.
  void Show() override {
    interrupts_ = std::make_unique<InterruptGuard>();
    interruptsAtStart_ = gInterrupts.load();
    watching_ = true;
  }
  void Hide() override {
    watching_ = false;
    interrupts_.reset();
  }

  void ModalLoop() override {
    using namespace std::chrono;
    auto nextTick = steady_clock::now() + seconds(1);
    std::string drawn;
    for (;;) {
      // At most ten redraws a second; the end of the work wakes the loop at once.
      const bool done = WaitForWork(milliseconds(100));
      if (!done) Mt::CheckInterruption();
      if (gInterrupts.load() != interruptsAtStart_ && !IsCancelled()) Cancel();
      std::string line;
      {
        std::lock_guard lock(mutex_);
        if (steady_clock::now() >= nextTick) {
          model_.Tick();
          nextTick += seconds(1);
        }
        line = RenderProgressLine(model_, caption_, IsCancelled(), screen_->Width());
      }
      if (done) break;
      if (line != drawn) {
        screen_->DrawLine(line);
        drawn = line;
      }
    }
    screen_->ClearLine();
  }

 private:
  std::shared_ptr<TerminalScreen> screen_;
  std::unique_ptr<InterruptGuard> interrupts_;
  std::atomic<int> interruptsAtStart_{0};
  std::atomic<bool> watching_{false};
};

}  // namespace

void TerminalScreen::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(outputFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal loses the picture, not the run
    done += static_cast<size_t>(n);
  }
}

void TerminalScreen::DrawLine(const std::string& line) {
  std::lock_guard lock(mutex);
  if (questionActive) return;
  Write("\r" + line + "\x1b[K");
  lineShown = true;
}

void TerminalScreen::ClearLine() {
  std::lock_guard lock(mutex);
  if (lineShown) Write("\r\x1b[K");
  lineShown = false;
}

int TerminalScreen::Width() {
  winsize size{};
  if (ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

std::string RenderProgressLine(const ProgressModel& model, const BaseString& caption,
                               bool cancelling, size_t width) {
  // One column less than the terminal, so the cursor never wraps the line.
  const size_t columns = width > 1 ? width - 1 : 1;
  std::string head = caption.ToUtf8() + " ";
  if (cancelling) {
    return HeadToFit(head + OneLine(Msg::Text(Msg::Id::DlgCancelInProgress)), columns);
  }
  constexpr size_t kBar = 20;
  const uint64_t filled =
      model.Range() == 0 ? 0 : uint64_t{model.Position()} * kBar / model.Range();
  head += "[" + std::string(filled, '#') + std::string(kBar - filled, '-') + "] ";
  // A list builder steps once per folder it has read, beyond any total it was given.
  head += std::to_string(model.Done());
  if (model.Done() <= model.Total()) head += "/" + std::to_string(model.Total());
  if (model.Skipped() != 0) {
    head += ", " + std::to_string(model.Skipped()) + " " + Msg::Text(Msg::Id::DlgSkipped).ToUtf8();
  }
  if (model.Failed() != 0) {
    head += ", " + std::to_string(model.Failed()) + " " + Msg::Text(Msg::Id::DlgFailed).ToUtf8();
  }
  if (model.InProgress() && !model.CurrentName().empty()) {
    head += "  ";
    const size_t used = Columns(head);
    if (used < columns) return head + TailToFit(DisplayPath(model.CurrentName()), columns - used);
  }
  return TailToFit(head, columns);
}

std::string RenderButtons(const std::vector<TerminalButton>& buttons) {
  std::string out;
  for (const TerminalButton& button : buttons) {
    if (!out.empty()) out += ", ";
    const std::u16string& s = button.label.str();
    std::u16string marked;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == u'&' && i + 1 < s.size()) {
        ++i;
        if (s[i] != u'&') {
          marked += u'[';
          marked += s[i];
          marked += u']';
          continue;
        }
      }
      marked += s[i];
    }
    out += Narrow(marked);
  }
  return out;
}

namespace {

// The lower case of the capitals an accelerator can be: Latin (with Latin-1),
// Greek and Cyrillic. Done here rather than by towlower, which knows only
// ASCII in the "C" locale the dialogs may run under.
char16_t FoldCase(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

}  // namespace

int KeyFromUtf8(int lead, const std::function<int()>& next) {
  if (lead < 0x80) return lead;
  int more = 0;
  int key = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    key = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    key = lead & 0x0F;
  } else {
    return kNoKey;  // a stray continuation byte, an overlong lead, or a 4-byte character
  }
  for (int i = 0; i < more; ++i) {
    const int byte = next();
    if (byte < 0x80 || byte > 0xBF) return kNoKey;
    key = (key << 6) | (byte & 0x3F);
  }
  if (key < 0x80 || (more == 2 && key < 0x800) || (key >= 0xD800 && key <= 0xDFFF)) return kNoKey;
  return key;
}

uint32_t AnswerForKey(int key, const std::vector<TerminalButton>& buttons, uint32_t defaultAnswer) {
  if (key == kNoKey) return 0;
  if (key < 0 || key == 0x03 || key == 0x1b || key == 0x04) return Answer::Cancel;
  if (key == '\r' || key == '\n') return defaultAnswer;
  if (key > 0xFFFF) return 0;
  const char16_t folded = FoldCase(static_cast<char16_t>(key));
  for (const TerminalButton& button : buttons) {
    const char16_t accelerator = AcceleratorKey(button.label);
    if (accelerator != 0 && FoldCase(accelerator) == folded) return button.answer;
  }
  return 0;
}

TerminalDialogs::TerminalDialogs() : screen_(std::make_shared<TerminalScreen>()) {}

FacePtr<ProgressDialog> TerminalDialogs::CreateProgressDialog(const BaseString& caption) {
  return MakeObject<TerminalProgressDialog>(caption, screen_);
}

uint32_t TerminalDialogs::Ask(const std::string& text, const std::vector<TerminalButton>& buttons,
                              uint32_t defaultAnswer) {
  InterruptGuard guard;
  const int interruptsAtStart = gInterrupts.load();
  // The status line waits underneath while a question is up.
  std::lock_guard question(questionMutex_);
  {
    std::lock_guard lock(screen_->mutex);
    screen_->questionActive = true;
    if (screen_->lineShown) screen_->Write("\r\x1b[K");
    screen_->lineShown = false;
    screen_->Write(text + RenderButtons(buttons) + "? ");
  }
  uint32_t answer = 0;
  {
    // Keys without line editing or echo while the question waits.
    const TerminalMode raw(screen_->inputFd, ICANON | ECHO, 0);
    while (answer == 0) {
      if (gInterrupts.load() != interruptsAtStart) {
        answer = Answer::Cancel;
        break;
      }
      pollfd p{screen_->inputFd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) answer = Answer::Cancel;
      if (ready <= 0) continue;
      unsigned char byte = 0;
      const ssize_t n = ::read(screen_->inputFd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      int key = n == 1 ? byte : -1;
      // A letter outside ASCII comes as several bytes, sent together.
      if (key >= 0x80)
        key = KeyFromUtf8(key, [this] { return ByteWithin(screen_->inputFd, kEscapeWaitMs); });
      if (key == kEscape) {
        key = KeyAfterEscape(screen_->inputFd);
        if (key == kSequence) continue;
      }
      answer = AnswerForKey(key, buttons, defaultAnswer);
    }
  }
  std::string chosen;
  for (const TerminalButton& button : buttons) {
    if (button.answer == answer) chosen = StripAccelerator(button.label).ToUtf8();
  }
  if (chosen.empty()) chosen = StripAccelerator(Msg::Text(Msg::Id::DlgCancel)).ToUtf8();
  std::lock_guard lock(screen_->mutex);
  screen_->Write(chosen + "\n");
  screen_->questionActive = false;
  return answer;
}

uint32_t TerminalDialogs::AskOverwrite(const BaseString& path, bool singleItem) {
  std::vector<TerminalButton> buttons{{Answer::Overwrite, Msg::Text(Msg::Id::DlgOverwrite)}};
  if (!singleItem) {
    buttons.push_back({Answer::Skip, Msg::Text(Msg::Id::DlgSkip)});
    buttons.push_back({Answer::OverwriteAll, Msg::Text(Msg::Id::DlgOverwriteAll)});
    buttons.push_back({Answer::SkipAll, Msg::Text(Msg::Id::DlgSkipAll)});
  }
  buttons.push_back({Answer::Cancel, Msg::Text(Msg::Id::DlgCancel)});
  const std::string text = Msg::Text(Msg::Id::DlgOverwriteCaption).ToUtf8() + ": " +
                           Msg::Text(Msg::Id::DlgOverwriteQuestion).ToUtf8() + "\n  " +
                           DisplayPath(path) + "\n";
  return Ask(text, buttons, Answer::Overwrite);
}

uint32_t TerminalDialogs::AskError(const BaseString& line1, const BaseString& line2,
                                   const BaseString& path, bool singleItem) {
  std::vector<TerminalButton> buttons{{Answer::Ignore, Msg::Text(Msg::Id::DlgIgnore)}};
  if (!singleItem) buttons.push_back({Answer::IgnoreAll, Msg::Text(Msg::Id::DlgIgnoreAll)});
  buttons.push_back({Answer::Cancel, Msg::Text(Msg::Id::DlgCancel)});
  std::string text = Msg::Text(Msg::Id::DlgErrorCaption).ToUtf8() + ": " + OneLine(line1) + "\n";
  if (!line2.empty()) text += "  " + OneLine(line2) + "\n";
  text += "  " + DisplayPath(path) + "\n";
  return Ask(text, buttons, Answer::Ignore);
}

OverwritePolicy TerminalDialogs::GetOverwritePolicy() { return policies_.Overwrite(); }

ErrorPolicy TerminalDialogs::GetErrorPolicy() { return policies_.OnError(); }

void TerminalDialogs::SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) {
  policies_.Set(overwrite, error);
}

void TerminalDialogs::SetStreams(int inputFd, int outputFd) {
  std::lock_guard lock(screen_->mutex);
  screen_->inputFd = inputFd;
  screen_->outputFd = outputFd;
}

void TerminalDialogs::ShowError(const Error& error, uint64_t) {
  if (error.HasCode(ErrorCode::Cancelled)) return;
  std::string text = Msg::Text(Msg::Id::DlgErrorCaption).ToUtf8() + ":\n";
  for (size_t i = error.GetLayerCount(); i-- > 0;) {
    text += "  " + OneLine(error.GetDescription(i)) + "\n";
  }
  std::lock_guard question(questionMutex_);
  std::lock_guard lock(screen_->mutex);
  if (screen_->lineShown) screen_->Write("\r\x1b[K");
  screen_->lineShown = false;
  screen_->Write(text);
}

int32_t TerminalDialogs::MessageBox(uint64_t, const BaseString& text, const BaseString& caption,
                                    uint32_t style) {
  std::vector<TerminalButton> buttons;
  for (const StyleButton& b : ButtonsForStyle(style)) {
    buttons.push_back({uint32_t(b.id), Msg::Text(b.label)});
  }
  const std::string question = caption.ToUtf8() + ": " + OneLine(text) + "\n";
  const uint32_t answer = Ask(question, buttons, uint32_t(DefaultButtonForStyle(style)));
  // Escape and the end of input close the box.
  for (const TerminalButton& b : buttons) {
    if (b.answer == answer) return int32_t(answer);
  }
  return kClosedAnswer;
}

int32_t TerminalDialogs::GeneralMessageBox(uint64_t, const BaseString& text,
                                           const BaseString& caption, uint32_t,
                                           const std::vector<BaseString>& buttons, uint32_t flags,
                                           uint32_t, const BaseString& checkBoxCaption,
                                           bool& checkBoxState) {
  // Answers kFirst + i stand for the buttons, clear of Cancel (2) and of 0,
  // which the key reader gives for Escape and for no answer.
  constexpr uint32_t kFirst = 1000;
  std::vector<TerminalButton> choices;
  for (size_t i = 0; i < buttons.size(); ++i) choices.push_back({uint32_t(kFirst + i), buttons[i]});
  const size_t defaultIndex = (flags & BoxFlag::DefaultMask) >> 16;
  const uint32_t defaultAnswer = uint32_t(kFirst + (defaultIndex < buttons.size() ? defaultIndex : 0));
  const bool closable = !(flags & BoxFlag::NoClose) || buttons.size() < 3;
  int32_t index = -1;
  // A box that cannot be closed asks again, a few times: the end of the input
  // must not keep it asking for ever.
  for (int attempt = 0; attempt < (closable ? 1 : 3) && index < 0; ++attempt) {
    const uint32_t answer =
        Ask(caption.ToUtf8() + ": " + OneLine(text) + "\n", choices, defaultAnswer);
    if (answer >= kFirst && answer < kFirst + buttons.size()) index = int32_t(answer - kFirst);
  }
  if (!checkBoxCaption.empty()) {
    const std::vector<TerminalButton> yesNo{{kFirst, Msg::Text(Msg::Id::DlgYes)},
                                            {kFirst + 1, Msg::Text(Msg::Id::DlgNo)}};
    const uint32_t answer =
        Ask(OneLine(checkBoxCaption) + "\n", yesNo, checkBoxState ? kFirst : kFirst + 1);
    if (answer == kFirst || answer == kFirst + 1) checkBoxState = answer == kFirst;
  }
  return index;
}

BaseString TerminalDialogs::ReadSecretLine() {
  const int fd = screen_->inputFd;
  const TerminalMode noEcho(fd, ECHO, 0);
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    line += c;
  }
  {
    std::lock_guard lock(screen_->mutex);
    screen_->Write("\n");
  }
  BaseString secret = BaseString::FromUtf8(line);
  // The typed text leaves no copy behind in freed memory.
  volatile char* p = line.data();
  for (size_t i = 0; i < line.size(); ++i) p[i] = 0;
  return secret;
}

uint32_t TerminalDialogs::Ask(uint64_t, const BaseString& archivePath, bool archiveHasPassword,
                              BaseString& password) {
  password = BaseString();
  std::vector<TerminalButton> buttons{{AuthAnswer::ScanAgain, Msg::Text(Msg::Id::DlgScanAgain)}};
  if (archiveHasPassword)
    buttons.push_back({AuthAnswer::UsePassword, Msg::Text(Msg::Id::DlgUsePassword)});
  buttons.push_back({AuthAnswer::Cancel, Msg::Text(Msg::Id::DlgCancel)});
  const std::string text =
      Msg::Text(Msg::Id::DlgAuthCaption).ToUtf8() + "\n  " + DisplayPath(archivePath) + "\n";
  const uint32_t answer = Ask(text, buttons, AuthAnswer::ScanAgain);
  if (answer != AuthAnswer::UsePassword) return answer;
  {
    std::lock_guard lock(screen_->mutex);
    screen_->Write(StripAccelerator(Msg::Text(Msg::Id::DlgBackupPassword)).ToUtf8() + " ");
  }
  password = ReadSecretLine();
  return answer;
}

static Module::FactoryRegistration reg{
    {u"CID_Gui::TerminalOperationDialogs", &Object::CreatorOf<TerminalDialogs>}};

}  // namespace Gui

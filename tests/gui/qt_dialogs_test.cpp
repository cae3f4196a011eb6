// The Qt dialogs on the offscreen platform. Method: the dialogs run on the
// library's own GUI thread, as in a process without Qt of its own; each test
// asks its question from a thread of its own, waits until the dialog is up,
// and presses its buttons with QTest on the GUI thread. Screenshots of every
// dialog in three languages go to <build>/screenshots/<dialog>-<lang>.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <future>
#include <thread>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "gui/qt/CommonDialogsQt.h"
#include "gui/qt/OperationDialogsQt.h"
#include "gui/qt/QtDialogs.h"
#include "gui/qt/QtRuntime.h"
#include "messages/Msg.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

// fontconfig keeps a few blocks of its configuration to the end of the
// process without a reference the leak checker can see; they are not ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // The leak checker calls this function to get its suppressions: one pattern per line.
  return "leak:libfontconfig.so\n";
}

namespace Gui {
namespace {

using TestSupport::Eventually;

// One QtDialogs object serves the whole suite. Questions are asked from worker threads, while
// every widget lookup and click is run on the GUI thread.
class QtDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The variable is set before QtDialogs::Create, so the Qt application it starts uses the
    // offscreen platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string why;
    // Detach hands the reference to the static pointer, which keeps the dialogs for every test of
    // the suite; why explains a failure.
    dialogs_ = QtDialogs::Create(why).Detach();
    ASSERT_NE(dialogs_, nullptr) << why;
  }
  // Waiting here makes a test that leaves a dialog up fail by itself, instead of breaking the test
  // that follows.
  void TearDown() override {
    // Nothing is left up for the next test.
    EXPECT_TRUE(Eventually([] { return !AnyDialogUp(); }));
  }

  // Find must run on the GUI thread. It matches only visible top-level widgets, so a hidden dialog
  // with the same name is ignored.
  static QWidget* Find(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->objectName() == QLatin1String(name)) return w;
    }
    return nullptr;
  }
  // Only visible QDialog subclasses count; other top-level widgets do not.
  static bool AnyDialogUp() {
    bool up = false;
    QtUi::RunOnGuiThread([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) up = up || (w->isVisible() && qobject_cast<QDialog*>(w));
    });
    return up;
  }
  // Each probe hops onto the GUI thread. The result is false if the dialog does not appear within
  // Eventually's limit.
  static bool WaitFor(const char* name) {
    return Eventually([&] {
      bool found = false;
      QtUi::RunOnGuiThread([&] { found = Find(name) != nullptr; });
      return found;
    });
  }
  // Runs fn with the visible dialog called name, on the GUI thread.
  static void With(const char* name, const std::function<void(QWidget&)>& fn) {
    // Results are read right after RunOnGuiThread returns, so these helpers rely on it waiting for
    // the function to finish.
    QtUi::RunOnGuiThread([&] {
      QWidget* w = Find(name);
      // A failed ASSERT here returns from the lambda only; the test itself goes on.
      ASSERT_NE(w, nullptr) << name;
      fn(*w);
    });
  }
  template <class T>
  static T* Child(QWidget& dialog, const char* name) {
    // findChild searches all descendants by object name, not only direct children.
    return dialog.findChild<T*>(QLatin1String(name));
  }
  static void Click(const char* dialog, const char* button) {
    With(dialog, [&](QWidget& d) {
      auto* b = Child<QPushButton>(d, button);
      ASSERT_NE(b, nullptr) << button;
      QTest::mouseClick(b, Qt::LeftButton);
    });
  }
  // Clicks without waiting: the click's handler may run a modal loop.
  static void ClickLater(const char* dialog, const char* button) {
    // The names are copied because the posted function runs after this returns. If the dialog or
    // button is gone by then, the click is simply not made.
    std::string d = dialog, b = button;
    QtUi::PostToGui([d, b] {
      if (QWidget* w = Find(d.c_str())) {
        if (auto* p = w->findChild<QPushButton*>(QString::fromStdString(b))) p->click();
      }
    });
  }
  // On the box's indicator: a check box takes clicks on its indicator and text only.
  static void ClickBox(QCheckBox* box) {
    ASSERT_NE(box, nullptr);
    // Six pixels from the left edge at half the height hits the indicator.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  }
  static void Screenshot(const char* dialog, const std::string& file) {
    // SA_BINARY_DIR is a build definition naming the build folder.
    const QString folder = QStringLiteral(SA_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    With(dialog, [&](QWidget& d) {
      // The dialog is repainted first so the grabbed image shows its current contents.
      d.repaint();
      EXPECT_TRUE(d.grab().save(folder + u'/' + QString::fromStdString(file) + ".png"));
    });
  }

  static QtDialogs* dialogs_;
};

QtDialogs* QtDialogsTest::dialogs_ = nullptr;

// Each row names the question, the object name of its dialog, the button to press and the answer
// expected. The folder dialog's button 4123 returns its own id as the answer.
TEST_F(QtDialogsTest, EachQuestionReturnsTheButtonPressed) {
  enum Kind { Overwrite, ItemError, Folder };
  const struct {
    Kind kind;
    const char* dialog;
    const char* button;
    uint32_t answer;
  } cases[] = {
      {Overwrite, "4101", "4108", Answer::Overwrite},
      {Overwrite, "4101", "4109", Answer::Skip},
      {Overwrite, "4101", "4110", Answer::OverwriteAll},
      {Overwrite, "4101", "4111", Answer::SkipAll},
      {Overwrite, "4101", "2", Answer::Cancel},
      {ItemError, "4102", "4114", Answer::Ignore},
      {ItemError, "4102", "4115", Answer::IgnoreAll},
      {ItemError, "4102", "2", Answer::Cancel},
      {Folder, "4104", "4123", 4123},
      {Folder, "4104", "2", Answer::Cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialog) + " " + c.button);
    // The question blocks until it is answered, so it runs on its own thread while this thread
    // drives the GUI.
    auto answer = std::async(std::launch::async, [&] {
      switch (c.kind) {
        case Overwrite:
          return dialogs_->AskOverwrite(u"folder\\file.txt", false);
        case ItemError:
          return dialogs_->AskError(u"Cannot read", u"", u"folder\\file.txt", false);
        case Folder:
          return dialogs_->AskFolderAccess();
      }
      // The switch covers every Kind; this return only fixes the lambda's type as uint32_t.
      return 0u;
    });
    // The dialog appears some time after the asking thread starts, so the test waits for it before
    // clicking.
    ASSERT_TRUE(WaitFor(c.dialog));
    Click(c.dialog, c.button);
    EXPECT_EQ(answer.get(), c.answer);
  }
}

// Each dialog is asked once with single false and once with true. The buttons for other items are
// shown and enabled in the first case and hidden and disabled in the second.
TEST_F(QtDialogsTest, ASingleItemHidesTheButtonsForTheOthers) {
  const struct {
    bool overwrite;
    const char* dialog;
    std::vector<const char*> hidden;
  } cases[] = {{true, "4101", {"4109", "4110", "4111"}}, {false, "4102", {"4115"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    for (bool single : {false, true}) {
      auto answer = std::async(std::launch::async, [&] {
        return c.overwrite ? dialogs_->AskOverwrite(u"a.txt", single)
                           : dialogs_->AskError(u"x", u"y", u"a.txt", single);
      });
      ASSERT_TRUE(WaitFor(c.dialog));
      int height = 0;
      With(c.dialog, [&](QWidget& d) {
        height = d.height();
        for (const char* name : c.hidden) {
          auto* b = Child<QPushButton>(d, name);
          ASSERT_NE(b, nullptr);
          EXPECT_EQ(b->isHidden(), single) << name;
          EXPECT_EQ(b->isEnabled(), !single) << name;
          // A hidden button cannot be pressed.
          if (single) QTest::mouseClick(b, Qt::LeftButton);
        }
      });
      // Being static, multiHeight carries the multi-item height from the first pass into the
      // second. The pass with single false runs first, so the value is set before it is compared.
      static int multiHeight = 0;
      if (!single) multiHeight = height;
      // Only the overwrite dialog is expected to shrink when its buttons are hidden.
      if (single && c.overwrite) {
        EXPECT_LT(height, multiHeight);
      }
      // Cancel ends each round, so every round answers Cancel.
      Click(c.dialog, "2");
      EXPECT_EQ(answer.get(), Answer::Cancel);
    }
  }
}

// Rows give the button, whether a password is asked for, the answer and the password expected
// back. Text is typed in every row with a password, but only UsePassword hands it out. ScanAgain
// and Cancel set password to empty, replacing "before".
TEST_F(QtDialogsTest, TheAuthenticationDialogAnswersAndHandsOverThePassword) {
  const struct {
    const char* button;
    bool hasPassword;
    uint32_t answer;
    std::u16string password;
  } cases[] = {{"4116", true, AuthAnswer::ScanAgain, u""},
               {"4117", true, AuthAnswer::UsePassword, u"s3cr\u00e9t"},
               {"2", true, AuthAnswer::Cancel, u""},
               // Without a password the field and its button are off.
               {"4117", false, 0, u""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    BaseString password = u"before";
    auto answer = std::async(std::launch::async, [&] {
      return dialogs_->Ask(0, u"/home/u/a.sa", c.hasPassword, password);
    });
    ASSERT_TRUE(WaitFor("4103"));
    With("4103", [&](QWidget& d) {
      auto* edit = Child<QLineEdit>(d, "4119");
      ASSERT_NE(edit, nullptr);
      EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      EXPECT_EQ(edit->isEnabled(), c.hasPassword);
      if (c.hasPassword) {
        QTest::keyClicks(edit, "s3cr");
        edit->insert(QString::fromStdU16String(u"\u00e9t"));  // QTest types ASCII only
      }
    });
    Click("4103", c.button);
    // An answer of 0 marks the row where the button is disabled. The click has no effect, and the
    // dialog is then cancelled.
    if (c.answer == 0) {
      // The click did nothing: the dialog is still up.
      ASSERT_TRUE(WaitFor("4103"));
      Click("4103", "2");
      EXPECT_EQ(answer.get(), AuthAnswer::Cancel);
      continue;
    }
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(password.str(), c.password);
  }
}

// Each box is first closed through the window's close. Closable boxes answer Cancel to that; a box
// that cannot be closed stays up and is answered by its listed button. A second loop presses the
// listed buttons of the closable boxes.
TEST_F(QtDialogsTest, MessageBoxStylesReturnTheirButtonsAndSomeCannotBeClosed) {
  const struct {
    uint32_t style;
    const char* button;  // nullptr: closed with the window's close
    bool closable;
    int32_t answer;
  } cases[] = {
      {Style::Ok, "1024", true, Button::Ok},
      {Style::Ok, nullptr, true, Button::Cancel},
      {Style::AbortRetryIgnore, "1025", false, Button::Retry},
      {Style::YesNoCancel, "1026", true, Button::Cancel},
      {Style::YesNoCancel, nullptr, true, Button::Cancel},
      // Yes and No alone can be closed: the flag that stops it needs three buttons.
      {Style::YesNo, nullptr, true, Button::Cancel},
      {Style::CancelTryContinue, "1026", true, Button::Continue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    auto answer = std::async(std::launch::async, [&] {
      return dialogs_->MessageBox(1, u"Text of the box", u"Caption", c.style);
    });
    ASSERT_TRUE(WaitFor("msgbox"));
    // close() goes through the dialog's own close handling, which lets a box refuse to close and
    // stay visible.
    With("msgbox", [&](QWidget& d) { d.close(); });
    if (c.button == nullptr) {
      EXPECT_EQ(answer.get(), c.answer);
      continue;
    }
    bool stillUp = false;
    QtUi::RunOnGuiThread([&] { stillUp = Find("msgbox") != nullptr; });
    EXPECT_EQ(stillUp, !c.closable);
    if (c.closable) {
      EXPECT_EQ(answer.get(), Button::Cancel);
      continue;
    }
    Click("msgbox", c.button);
    EXPECT_EQ(answer.get(), c.answer);
  }
  // The pressed buttons of closable boxes.
  for (const auto& c : cases) {
    // Rows without a button were answered by closing, and unclosable rows were pressed in the
    // first loop.
    if (c.button == nullptr || !c.closable) continue;
    auto answer = std::async(std::launch::async, [&] {
      return dialogs_->MessageBox(1, u"Text", u"Caption", c.style);
    });
    ASSERT_TRUE(WaitFor("msgbox"));
    Click("msgbox", c.button);
    EXPECT_EQ(answer.get(), c.answer);
  }
}

// Rows give the owner, flags, whether help is expected and the expected default button. The help
// button, named 9, appears only with an owner. Flag 0x20000 makes 1026 the default and 0x10000
// makes 1025 the default; otherwise 1024 is.
TEST_F(QtDialogsTest, TheGeneralBoxHasHelpADefaultButtonAndACheckBox) {
  const struct {
    uint64_t owner;
    uint32_t flags;
    bool help;
    const char* defaultButton;
  } cases[] = {{1, BoxFlag::HelpButton, true, "1024"},
               {0, BoxFlag::HelpButton, false, "1024"},
               {1, 0x20000, false, "1026"},
               {1, 0x10000, false, "1025"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    bool checked = true;
    auto index = std::async(std::launch::async, [&] {
      return dialogs_->GeneralMessageBox(c.owner, u"Go on?", u"Caption", Style::IconQuestion,
                                         {u"&One", u"&Two", u"T&hree"}, c.flags, 7,
                                         u"Don't display this message again", checked);
    });
    ASSERT_TRUE(WaitFor("msgbox"));
    With("msgbox", [&](QWidget& d) {
      EXPECT_EQ(Child<QPushButton>(d, "9") != nullptr, c.help);
      auto* def = Child<QPushButton>(d, c.defaultButton);
      ASSERT_NE(def, nullptr);
      EXPECT_TRUE(def->isDefault());
      auto* box = Child<QCheckBox>(d, "checkbox");
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->isChecked());
      // The check box starts checked from the in-out value. The click unchecks it, and checked
      // comes back false.
      ClickBox(box);
      if (c.help) QTest::mouseClick(Child<QPushButton>(d, "9"), Qt::LeftButton);
    });
    // Help leaves the box up.
    ASSERT_TRUE(WaitFor("msgbox"));
    // Button 1025 is answered as index 1.
    Click("msgbox", "1025");
    EXPECT_EQ(index.get(), 1);
    EXPECT_FALSE(checked);
  }
  // Closed: -1, and the check box's state still comes out.
  bool checked = false;
  // The check box starts unchecked, is clicked, and the box is then closed. The index comes back
  // -1 while checked comes back true.
  auto index = std::async(std::launch::async, [&] {
    return dialogs_->GeneralMessageBox(1, u"x", u"c", 0, {u"A"}, 0, 0, u"Again", checked);
  });
  ASSERT_TRUE(WaitFor("msgbox"));
  With("msgbox", [&](QWidget& d) {
    ClickBox(Child<QCheckBox>(d, "checkbox"));
    d.close();
  });
  EXPECT_EQ(index.get(), -1);
  EXPECT_TRUE(checked);
}

// The error has an internal base and three layers. The list should hold a row for each, base
// first. The middle row's code cell is blank because the next layer has the same code, and the
// base row shows its formatted text.
TEST_F(QtDialogsTest, TheErrorDialogStartsCollapsedAndShowsOneRowPerLayer) {
  Error error = Error::Internal("io", ErrorCode::Internal, "io-read(%s)", "x");
  error.AddLayer(4660, u"Middle");
  error.AddLayer(ErrorCode::ArchiveCorrupted, u"Inner");
  error.AddLayer(ErrorCode::ArchiveCorrupted,
                 u"The archive is corrupted or is a different file type.");
  // ShowError blocks until the dialog is dismissed, so it runs on another thread.
  auto shown = std::async(std::launch::async, [&] { dialogs_->ShowError(error, 0); });
  ASSERT_TRUE(WaitFor("5000"));
  int collapsed = 0;
  With("5000", [&](QWidget& d) {
    auto* list = Child<QTreeWidget>(d, "5000");
    auto* details = Child<QPushButton>(d, "5001");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(list->isHidden());
    EXPECT_FALSE(list->isEnabled());
    EXPECT_EQ(details->text(), "&Details >>");
    EXPECT_EQ(list->headerItem()->text(0), "Code");
    EXPECT_EQ(list->headerItem()->text(1), "Description");
    ASSERT_EQ(list->topLevelItemCount(), 4);
    const char* codes[] = {"0xe7210001", "0x1234", "", "0xe7580064"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list->topLevelItem(i)->text(0), codes[i]) << i;
    EXPECT_EQ(list->topLevelItem(0)->text(1), "io-read(x)");
    // The text field named 5002 is read-only.
    EXPECT_EQ(Child<QWidget>(d, "5002")->property("readOnly").toBool(), true);
    collapsed = d.height();
  });
  // The details button toggles the list and its own label both ways, and the dialog grows when
  // expanded.
  Click("5000", "5001");
  With("5000", [&](QWidget& d) {
    EXPECT_TRUE(Child<QTreeWidget>(d, "5000")->isVisible());
    EXPECT_TRUE(Child<QTreeWidget>(d, "5000")->isEnabled());
    EXPECT_EQ(Child<QPushButton>(d, "5001")->text(), "&Details <<");
    EXPECT_GT(d.height(), collapsed);
  });
  Click("5000", "5001");
  With("5000", [&](QWidget& d) { EXPECT_EQ(Child<QPushButton>(d, "5001")->text(), "&Details >>"); });
  Click("5000", "1");
  shown.get();

  // The user's own cancellation shows nothing.
  Error cancelled(ErrorCode::Cancelled, u"");
  cancelled.AddLayer(ErrorCode::ArchiveCorrupted, u"outer");
  // This call runs on the test thread: an opened dialog would block here, so returning at all
  // shows nothing was shown.
  dialogs_->ShowError(cancelled, 0);
  EXPECT_FALSE(AnyDialogUp());
}

// The tests call this from the thread that will ask, and the interrupter it returns is used to
// interrupt that thread.
FacePtr<Mt::CurrentThread::Interrupter> OwnInterrupter() {
  return Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->GetInterrupter();
}

// Returns the Error's code, or 0 if fn returns normally. Exceptions of other types propagate.
uint32_t CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.GetCode();
  }
  return 0;
}

// The asking thread hands over its own interrupter before asking. Once the dialog is up, the test
// interrupts that thread, and the question throws Interrupted instead of returning a button.
TEST_F(QtDialogsTest, AnInterruptedCallerEndsItsDialogWithTheInterruptionCode) {
  std::promise<FacePtr<Mt::CurrentThread::Interrupter>> interrupter;
  auto code = std::async(std::launch::async, [&] {
    interrupter.set_value(OwnInterrupter());
    return CodeOf([&] { dialogs_->AskOverwrite(u"a.txt", false); });
  });
  // get() waits for set_value, so stop belongs to the asking thread.
  auto stop = interrupter.get_future().get();
  ASSERT_TRUE(WaitFor("4101"));
  stop->Interrupt();
  EXPECT_EQ(code.get(), ErrorCode::Interrupted);
}

// A dialog of the test: button 7 opens the inner dialog from its handler,
// button 8 throws; each records when it ended.
class TestDialog final : public QtUi::ModalDialogBase {
 public:
  // The inner dialog shares ended_ with this one, so both record into one list.
  TestDialog(const char* name, std::vector<std::string>* ended) : ModalDialogBase(name), ended_(ended) {
    AddButton(1, "OK");
    auto* open = new QPushButton("Open", this);
    open->setObjectName("7");
    // Guarded wraps each handler. The next test shows that an Error thrown inside one reaches the
    // code that called RunDialog.
    connect(open, &QPushButton::clicked, this, Guarded([this] {
              TestDialog inner("inner", ended_);
              // Exec runs a nested modal loop inside the click handler.
              inner.Exec();
            }));
    auto* fail = new QPushButton("Fail", this);
    fail->setObjectName("8");
    connect(fail, &QPushButton::clicked, this, Guarded([] {
              throw Error(ErrorCode::ArchiveCorrupted, u"from the handler");
            }));
    resize(200, 80);
  }
  // The name is recorded before the base ends the dialog, so the list holds the order in which
  // dialogs ended.
  void done(int result) override {
    ended_->push_back(objectName().toStdString());
    ModalDialogBase::done(result);
  }

 private:
  std::vector<std::string>* ended_;
};

// Button 7 is clicked with ClickLater, because its handler stays in the inner dialog's loop.
// Button 8 of the inner dialog throws: inner ends first, then outer, and the opener gets the
// handler's code.
TEST_F(QtDialogsTest, AnErrorOfAHandlerReachesTheOpenerAcrossANestedLoop) {
  std::vector<std::string> ended;
  auto code = std::async(std::launch::async, [&] {
    return CodeOf([&] { QtUi::RunDialog([&] { return new TestDialog("outer", &ended); }); });
  });
  ASSERT_TRUE(WaitFor("outer"));
  ClickLater("outer", "7");
  ASSERT_TRUE(WaitFor("inner"));
  Click("inner", "8");
  EXPECT_EQ(code.get(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(ended, (std::vector<std::string>{"inner", "outer"}));
}

// Interrupting while the inner dialog is open ends inner before outer. The list may hold more than
// two entries, so only its first entry is checked.
TEST_F(QtDialogsTest, AnInterruptionEndsTheNestedDialogFirst) {
  std::vector<std::string> ended;
  std::promise<FacePtr<Mt::CurrentThread::Interrupter>> interrupter;
  auto code = std::async(std::launch::async, [&] {
    interrupter.set_value(OwnInterrupter());
    return CodeOf([&] { QtUi::RunDialog([&] { return new TestDialog("outer", &ended); }); });
  });
  auto stop = interrupter.get_future().get();
  ASSERT_TRUE(WaitFor("outer"));
  ClickLater("outer", "7");
  ASSERT_TRUE(WaitFor("inner"));
  stop->Interrupt();
  EXPECT_EQ(code.get(), ErrorCode::Interrupted);
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended.front(), "inner");
}

// The work waits on step at two points so the test can read the bar at known moments. A range of
// 96 is three items of 32 positions each.
TEST_F(QtDialogsTest, TheProgressDialogMovesItsBarAndCancelShowsTheNotice) {
  auto progress = dialogs_->CreateProgressDialog(u"Copying");
  std::atomic<int> step{0};
  std::atomic<bool> sawCancel{false};
  auto result = std::async(std::launch::async, [&] {
    return progress->RunModal([&] {
      progress->SetTotal(3, KindCopy);
      progress->StartItem(u"first.txt", 0);  // below the rate: no expected ticks
      while (step.load() < 1) std::this_thread::yield();
      progress->FinishItem(ItemStatus::Finished);
      progress->StartItem(u"second.txt", 13000);  // ten ticks at 1300 KiB each
      while (step.load() < 2) std::this_thread::yield();
      sawCancel = progress->IsCancelled();
      progress->FinishItem(ItemStatus::Skipped);
      progress->End(Answer::Cancel);
    });
  });
  ASSERT_TRUE(WaitFor("4100"));
  // bar() calls Refresh before reading, so the widget shows the model's state at that moment.
  auto bar = [&] {
    std::pair<int, int> rangeAndValue;
    With("4100", [&](QWidget& d) {
      // The dialog named 4100 is a ProgressWindow, reached through its ModalDialogBase base.
      static_cast<ProgressWindow&>(static_cast<QtUi::ModalDialogBase&>(d)).Refresh();
      auto* b = Child<QProgressBar>(d, "4105");
      rangeAndValue = {b->maximum(), b->value()};
    });
    return rangeAndValue;
  };
  // tick() drives the item animation by hand.
  auto tick = [&] {
    With("4100", [&](QWidget& d) {
      static_cast<ProgressWindow&>(static_cast<QtUi::ModalDialogBase&>(d)).Tick();
    });
  };
  // SetTotal runs on the work thread, so the test polls until the bar shows it.
  ASSERT_TRUE(Eventually([&] { return bar() == std::pair{96, 0}; }));
  tick();  // an item of no expected time stands at 31 of its 32 at once, and stays
  EXPECT_EQ(bar(), (std::pair{96, 31}));
  tick();
  EXPECT_EQ(bar(), (std::pair{96, 31}));
  step = 1;
  // Setting step to 1 lets the first item finish, which moves the bar to the end of its block at
  // 32.
  ASSERT_TRUE(Eventually([&] { return bar() == std::pair{96, 32}; }));
  tick();
  tick();
  // The animation's own ticks may come in between: within the second item's block.
  EXPECT_GT(bar().second, 32);
  EXPECT_LT(bar().second, 64);
  With("4100", [&](QWidget& d) {
    auto* list = Child<QTreeWidget>(d, "4106");
    // The list holds one row per started item: the finished one and the one still in progress.
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Finished");
    EXPECT_EQ(list->topLevelItem(1)->text(0), "Processing");
    EXPECT_EQ(list->topLevelItem(1)->text(1), "second.txt");
    // Column 0 is wide enough to show the longest status text.
    EXPECT_GE(list->columnWidth(0), 60);
    EXPECT_GT(list->columnWidth(0), list->fontMetrics().horizontalAdvance("Processing"));
    EXPECT_TRUE(Child<QLabel>(d, "4124")->isHidden());
  });
  // Pressing Cancel hides and disables its own button and shows notice label 4124. The work is
  // left running until it ends itself.
  Click("4100", "2");
  With("4100", [&](QWidget& d) {
    auto* cancel = Child<QPushButton>(d, "2");
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(Child<QLabel>(d, "4124")->isVisible());
  });
  EXPECT_TRUE(progress->IsCancelled());
  // Only after this does the work read IsCancelled, so sawCancel must be true, and the work ends
  // with Cancel.
  step = 2;
  EXPECT_EQ(result.get(), Answer::Cancel);
  EXPECT_TRUE(sawCancel);
}

// The image is found through properties.ini in an XDG config folder: its InstallDir names the
// folder, and the image lies in rsc under it. Transparent pixels come out black, while opaque red
// stays red.
TEST_F(QtDialogsTest, TheTitleImageComesFromTheInstallFolderOverBlack) {
  TestSupport::TempDir config("sa-qt-config");
  TestSupport::TempDir user("sa-qt-user");
  TestSupport::TempDir install("sa-qt-install");
  // Pointing both XDG variables at empty temporary folders keeps any real configuration out of the
  // test.
  TestSupport::ScopedEnv machineDirs("XDG_CONFIG_DIRS", config.Path());
  TestSupport::ScopedEnv userDir("XDG_CONFIG_HOME", user.Path());
  // No install folder recorded.
  EXPECT_TRUE(LoadTitleImage(u"Title.png").isNull());
  QDir().mkpath(QString::fromStdString(config.Path() + "/tolmarine"));
  // This records the install folder under the section and key the loader reads.
  config.Write("tolmarine/properties.ini", "[Tolmarine\\1.0]\nInstallDir=" + install.Path() + "\n");
  // A folder without the image.
  EXPECT_TRUE(LoadTitleImage(u"Title.png").isNull());
  QDir().mkpath(QString::fromStdString(install.Path() + "/rsc"));
  QImage image(40, 20, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int x = 20; x < 40; ++x) {
    for (int y = 0; y < 20; ++y) image.setPixel(x, y, qRgba(255, 0, 0, 255));
  }
  ASSERT_TRUE(image.save(QString::fromStdString(install.Path() + "/rsc/Title.png")));
  const QImage loaded = LoadTitleImage(u"Title.png").toImage();
  ASSERT_EQ(loaded.size(), QSize(40, 20));
  // The left half was transparent, so black shows that the image was drawn over black.
  EXPECT_EQ(loaded.pixel(0, 0), qRgba(0, 0, 0, 255));
  EXPECT_EQ(loaded.pixel(30, 10), qRgba(255, 0, 0, 255));

  // The dialogs show it in 4122.
  auto answer = std::async(std::launch::async, [&] { return dialogs_->AskOverwrite(u"a", true); });
  ASSERT_TRUE(WaitFor("4101"));
  With("4101", [&](QWidget& d) {
    // Label 4122 of the overwrite dialog shows the title image at full size.
    EXPECT_EQ(Child<QLabel>(d, "4122")->pixmap().size(), QSize(40, 20));
  });
  Click("4101", "2");
  EXPECT_EQ(answer.get(), Answer::Cancel);
}

// Screenshots of every dialog in English, German and Japanese. The names
// shown carry the scripts the fonts must cover.
TEST_F(QtDialogsTest, ScreenshotsOfEveryDialog) {
  // Each row gives the language id, the tag used in file names, and a path whose scripts the fonts
  // must cover.
  const struct {
    uint32_t language;
    const char* tag;
    std::u16string path;
  } languages[] = {
      {1033, "en", u"Reports\\\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u4e2d\u6587 \ud55c\uad6d\uc5b4.txt"},
      {1031, "de", u"Berichte\\\u00dcbersicht der Gr\u00f6\u00dfe.txt"},
      {1041, "ja", u"\u30ec\u30dd\u30fc\u30c8\\\u5831\u544a\u66f8\u30d5\u30a1\u30a4\u30eb.docx"},
  };
  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  ASSERT_TRUE(creator);
  for (const auto& l : languages) {
    SCOPED_TRACE(l.tag);
    const std::string tag = l.tag;
    const BaseString path = l.path;
    // The language is set on the thread that asks, and the dialog it opens is expected to use it.
    auto inLanguage = [&](auto fn) {
      // fn is copied into the task while the rest is captured by reference. This stays valid
      // because each caller waits on the future before leaving.
      return std::async(std::launch::async, [&, fn] {
        creator->SetThreadLanguage(creator->Create(l.language));
        return fn();
      });
    };
    // shoot opens a dialog in the row's language, saves it as name-tag.png and dismisses it with
    // the given button.
    auto shoot = [&](const char* dialog, const std::string& name, const char* button,
                     auto fn) {
      auto done = inLanguage(fn);
      ASSERT_TRUE(WaitFor(dialog));
      Screenshot(dialog, name + "-" + tag);
      Click(dialog, button);
      done.get();
    };
    // Passing single false and then true gives one picture each of the multi-item and single-item
    // overwrite dialogs.
    shoot("4101", "overwrite-multi", "2", [&] { return dialogs_->AskOverwrite(path, false); });
    shoot("4101", "overwrite-single", "2", [&] { return dialogs_->AskOverwrite(path, true); });
    shoot("4102", "error", "2", [&] {
      return dialogs_->AskError(Msg::TextIn(Msg::Id::SourceAccessDenied, l.language),
                                Msg::TextIn(Msg::Id::WorkerSourceNotFound, l.language), path,
                                false);
    });
    shoot("4103", "auth", "2", [&] {
      BaseString password;
      return dialogs_->Ask(0, path, true, password);
    });
    shoot("4104", "folder-access", "2", [&] { return dialogs_->AskFolderAccess(); });
    // The message box is dismissed by button 1024.
    shoot("msgbox", "message-box", "1024", [&] {
      return dialogs_->MessageBox(
          1, Msg::Fill(Msg::TextIn(Msg::Id::CacheCopyInUse, l.language), {path, u"a.sa"}),
          Msg::TextIn(Msg::Id::CacheLockingCaption, l.language),
          Style::YesNoCancel | Style::IconQuestion);
    });
    {
      // The base text carries the path, so the expanded list also shows the wide characters.
      Error error = Error::Internal("io", ErrorCode::Internal, "io-read(%s)", path.ToUtf8().c_str());
      error.AddLayer(ErrorCode::ArchiveCorrupted, Msg::TextIn(Msg::Id::FsCorrupted, l.language));
      auto done = inLanguage([&] {
        dialogs_->ShowError(error, 0);
        return 0;
      });
      ASSERT_TRUE(WaitFor("5000"));
      Screenshot("5000", "error-dialog-collapsed-" + tag);
      Click("5000", "5001");
      // The toggle's new label is in the dialog's language too.
      With("5000", [&](QWidget& d) {
        EXPECT_EQ(Child<QPushButton>(d, "5001")->text(),
                  QtUi::ToQt(Msg::TextIn(Msg::Id::DlgDetailsLess, l.language)));
      });
      Screenshot("5000", "error-dialog-expanded-" + tag);
      Click("5000", "1");
      done.get();
    }
    {
      auto progress = dialogs_->CreateProgressDialog(u"Encrypting");
      std::atomic<bool> release{false};
      // The work stops inside the third item until release is set. The picture then shows one
      // finished row, one skipped row and one in progress.
      auto done = inLanguage([&] {
        return progress->RunModal([&] {
          progress->SetTotal(4, KindEncrypt);
          progress->StartItem(u"Reports\\plan.odt", 10);
          progress->FinishItem(ItemStatus::Finished);
          progress->StartItem(u"Reports\\old.odt", 10);
          progress->FinishItem(ItemStatus::Skipped);
          progress->StartItem(path, 100000);
          while (!release.load()) std::this_thread::yield();
          progress->FinishItem(ItemStatus::Finished);
        });
      });
      ASSERT_TRUE(WaitFor("4100"));
      With("4100", [&](QWidget& d) {
        auto& w = static_cast<ProgressWindow&>(static_cast<QtUi::ModalDialogBase&>(d));
        // At rate 5400 the third item's 100000 gives 18 expected ticks, so two ticks move the bar
        // only part way into its block.
        w.Tick();
        w.Tick();
        w.Refresh();
      });
      Screenshot("4100", "progress-" + tag);
      // Setting release lets the work finish; RunModal then returns even though End was never
      // called.
      release = true;
      done.get();
    }
  }
}

}  // namespace
}  // namespace Gui

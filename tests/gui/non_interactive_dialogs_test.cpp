// The backend that asks nobody: scripted answers, refusals of buttons a
// dialog does not show, Cancel pressed at a chosen item, and the transcript.
#include <gtest/gtest.h>

#include <thread>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "gui/NonInteractiveDialogs.h"
#include "tests/support/Eventually.h"

namespace Gui {
namespace {

// Object::Create finds the implementation by this class id string. The created object must also
// answer the ScriptedDialogs and OperationDialogsSetup faces, and the terminal backend's id must
// create an object too.
TEST(NonInteractiveDialogs, IsMadeByItsClassId) {
  FacePtr<OperationDialogs> dialogs =
      Object::Create<OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
  ASSERT_TRUE(dialogs);
  EXPECT_TRUE(dialogs.Cast<ScriptedDialogs>());
  EXPECT_TRUE(dialogs.Cast<OperationDialogsSetup>());
  EXPECT_TRUE(Object::Create<OperationDialogs>(u"CID_Gui::TerminalOperationDialogs"));
}

// Queued answers are used first in, first out. Once the queue is empty, the next question throws
// an Error whose text code names the kind of question and its item.
TEST(NonInteractiveDialogs, AnswersInOrderThenFails) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  dialogs->QueueAnswer(Answer::Skip);
  dialogs->QueueAnswer(Answer::IgnoreAll);
  EXPECT_EQ(dialogs->AskOverwrite(u"a\\b", false), Answer::Skip);
  EXPECT_EQ(dialogs->AskError(u"one", u"two", u"c", false), Answer::IgnoreAll);
  try {
    dialogs->AskOverwrite(u"d", false);
    FAIL() << "an unanswered question must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "dlg-no-answer(overwrite,d)");
  }
  // Every question is recorded, including the one that threw. "multi" marks a call whose
  // single-item flag was false.
  EXPECT_EQ(dialogs->GetTranscript(),
            (std::vector<std::string>{"overwrite? a\\b multi", "error? one | two | c multi",
                                      "overwrite? d multi"}));
}

// With the single-item flag set, only the buttons shown for one item are accepted. For overwrite
// these are Overwrite and Cancel; for errors, Ignore and Cancel. Skip and the "all" answers throw,
// and the loop records a throw as a refused answer.
TEST(NonInteractiveDialogs, SingleItemRefusesHiddenButtons) {
  const struct {
    bool overwrite;
    uint32_t answer;
    bool accepted;
  } cases[] = {{true, Answer::Overwrite, true}, {true, Answer::Cancel, true},
               {true, Answer::Skip, false},     {true, Answer::OverwriteAll, false},
               {true, Answer::SkipAll, false},  {false, Answer::Ignore, true},
               {false, Answer::Cancel, true},   {false, Answer::IgnoreAll, false}};
  for (const auto& c : cases) {
    auto dialogs = MakeObject<NonInteractiveDialogs>();
    dialogs->QueueAnswer(c.answer);
    bool accepted = true;
    try {
      if (c.overwrite) {
        EXPECT_EQ(dialogs->AskOverwrite(u"x", true), c.answer);
      } else {
        EXPECT_EQ(dialogs->AskError(u"e", u"", u"x", true), c.answer);
      }
    } catch (const Error&) {
      accepted = false;
    }
    // The answer is streamed because the loop has no SCOPED_TRACE to name the failing row.
    EXPECT_EQ(accepted, c.accepted) << c.answer;
  }
}

// CancelDuringItem(1) picks the second item. IsCancelled reads false after the first StartItem and
// true after the second.
TEST(NonInteractiveDialogs, ProgressRecordsAndCancelsAtTheChosenItem) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  dialogs->CancelDuringItem(1);
  FacePtr<ProgressDialog> dialog = dialogs->CreateProgressDialog(u"Encrypt files");
  std::vector<bool> cancelledAfterStart;
  std::thread::id worker;
  // The work runs on a thread other than the caller's, and RunModal returns the value the work
  // passed to End.
  const uint32_t result = dialog->RunModal([&] {
    worker = std::this_thread::get_id();
    dialog->SetTotal(2, KindEncrypt);
    for (const char16_t* name : {u"a", u"b"}) {
      dialog->StartItem(name, 2);
      cancelledAfterStart.push_back(dialog->IsCancelled());
      dialog->FinishItem(ItemStatus::Finished);
    }
    dialog->End(1);
  });
  EXPECT_EQ(result, 1u);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(cancelledAfterStart, (std::vector<bool>{false, true}));
  // The transcript starts with a line naming the dialog's title, then logs each call the work
  // made, in order.
  EXPECT_EQ(dialogs->GetTranscript(),
            (std::vector<std::string>{"dialog Encrypt files", "total 2 2", "start a 2",
                                      "finish Finished", "start b 2", "finish Finished", "end 1"}));
}

// When the work never calls End, RunModal returns Cancel. Calling RunModal a second time on the
// same dialog throws.
TEST(NonInteractiveDialogs, RunWithoutEndReturnsCancelAndCannotRunTwice) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  FacePtr<ProgressDialog> dialog = dialogs->CreateProgressDialog(u"x");
  EXPECT_EQ(dialog->RunModal([] {}), Answer::Cancel);
  EXPECT_THROW(dialog->RunModal([] {}), Error);
}

// The work interrupts the thread that opened the dialog. The dialog then reports cancellation to
// the work, and the opener gets an Interrupted error only after the work has returned.
TEST(NonInteractiveDialogs, InterruptedOpenerEndsTheDialogAfterTheWork) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  FacePtr<ProgressDialog> dialog = dialogs->CreateProgressDialog(u"x");
  auto current = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
  ASSERT_TRUE(current);
  FacePtr<Mt::CurrentThread::Interrupter> opener = current->GetInterrupter();
  bool workSawCancel = false;
  try {
    dialog->RunModal([&] {
      opener->Interrupt();
      workSawCancel = TestSupport::Eventually([&] { return dialog->IsCancelled(); });
    });
    ADD_FAILURE() << "the interruption must reach the opener";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Interrupted);
  }
  EXPECT_TRUE(workSawCancel);
  // ClearInterruption returning true shows the interruption was still pending on this thread. The
  // call also clears it for later code on this thread.
  EXPECT_TRUE(current->ClearInterruption());
}

TEST(NonInteractiveDialogs, DialogOutlivesItsOpenerUntilTheWorkReturns) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  FacePtr<ProgressDialog> dialog = dialogs->CreateProgressDialog(u"x");
  // The raw pointer lets the work keep calling the dialog after the last FacePtr is dropped.
  ProgressDialog* raw = dialog.get();
  BaseFace::WeakReference weak;
  weak.AttachObject(dialog.get());
  bool aliveInWork = false;
  // The weak reference still locks inside the work, so the dialog stays alive while the work runs.
  // After RunModal returns, nothing holds it.
  const uint32_t result = raw->RunModal([&] {
    dialog.Reset();  // the opener's last reference goes while the work runs
    aliveInWork = static_cast<bool>(weak.LockObject());
    raw->SetTotal(1, KindDecrypt);
    raw->End(7);
  });
  EXPECT_TRUE(aliveInWork);
  EXPECT_EQ(result, 7u);
  // Nothing holds it once the work has returned.
  EXPECT_FALSE(weak.LockObject());
}

}  // namespace
}  // namespace Gui

namespace Gui {
namespace {

TEST(NonInteractiveDialogs, GeneralMessageBoxTakesAnIndexOrIsClosed) {
  auto dialogs = MakeObject<NonInteractiveDialogs>();
  bool checked = true;
  // One button asks nothing.
  EXPECT_EQ(dialogs->GeneralMessageBox(0, u"t", u"c", 0, {u"OK"}, 0, 0, u"", checked), 0);
  dialogs->QueueAnswer(1);
  EXPECT_EQ(dialogs->GeneralMessageBox(0, u"t", u"c", 0, {u"A", u"B"}, 0, 0, u"x", checked), 1);
  EXPECT_TRUE(checked);  // the check box keeps its state
  // Nothing queued: the box is closed.
  EXPECT_EQ(dialogs->GeneralMessageBox(0, u"t", u"c", 0, {u"A", u"B"}, 0, 0, u"", checked), -1);
  // An index beyond the buttons cannot be pressed.
  dialogs->QueueAnswer(2);
  // Index 2 lies past the two buttons, so the box throws rather than answering.
  EXPECT_THROW(dialogs->GeneralMessageBox(0, u"t", u"c", 0, {u"A", u"B"}, 0, 0, u"", checked),
               Error);
  const auto transcript = dialogs->GetTranscript();
  ASSERT_FALSE(transcript.empty());
  // Entry 1 is a two-button box. Its line lists the text, then the caption, then the button
  // captions joined by commas.
  EXPECT_EQ(transcript[1], "general-msgbox c | t | A,B");
}

}  // namespace
}  // namespace Gui

// The operation dialogs as the working threads of the recursive worker see
// them: a progress dialog, the overwrite question and the error question.
// The interfaces say nothing about how a backend shows them (terminal, a
// script of answers, a window system), only what each call means and returns.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"

namespace Gui {

// Answers: the identifiers of the buttons pressed. 2 is Cancel everywhere.
namespace Answer {
inline constexpr uint32_t Cancel = 2;
inline constexpr uint32_t Overwrite = 4108;
inline constexpr uint32_t Skip = 4109;
inline constexpr uint32_t OverwriteAll = 4110;
inline constexpr uint32_t SkipAll = 4111;
inline constexpr uint32_t Ignore = 4114;
inline constexpr uint32_t IgnoreAll = 4115;
}  // namespace Answer

// Operation kinds; each selects the rate of the per-item animation.
enum OperationKind : uint32_t {
  KindMoveOrList = 0,  // move and list building: no animation
  KindDecrypt = 1,
  KindEncrypt = 2,
  KindDeleteFs = 3,
  KindDeleteArchive = 4,
  KindCopy = 5,
};

// How an item of the progress list ended.
enum class ItemStatus : uint32_t { Finished = 0, Failed = 1, Skipped = 2 };

// Standing answers a run starts with. A backend that asks nobody (flags on a
// command line, automation) hands them to each run; Ask means "show the question".
enum class OverwritePolicy : uint32_t { Ask = 0, OverwriteAll = 1, SkipAll = 2 };
// Stop: the first item error ends the run and reaches the caller unchanged.
enum class ErrorPolicy : uint32_t { Ask = 0, IgnoreAll = 1, Stop = 2 };

// The progress dialog of one run. The working thread calls the first six
// operations from its own thread; the opener calls RunModal. All operations
// are safe to call from any thread.
struct ProgressDialog : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::ProgressDialog";
  using Base = BaseFace;

  // The bar gets 32 positions per item (32 in all, and disabled, for a count
  // below 1), position 0; kind (OperationKind) selects the animation rate.
  virtual void SetTotal(uint32_t count, uint32_t kind) = 0;
  // Starts the next item: shows it as "Processing" and keeps its size for the
  // animation.
  virtual void StartItem(const BaseString& name, uint32_t sizeKiB) = 0;
  // Ends the current item with its status and moves the bar to the next item.
  virtual void FinishItem(ItemStatus status) = 0;
  // True once the user asked to cancel; the working thread checks between items.
  virtual bool IsCancelled() = 0;
  // Set while one file is being encrypted, decrypted, copied or wiped: a
  // cancel then waits for that file.
  virtual void SetBusy(bool busy) = 0;
  // True once the dialog is shown (a run waits for it briefly before starting).
  virtual bool IsVisible() = 0;
  // Ends the dialog; RunModal returns result once the work has returned.
  virtual void End(uint32_t result) = 0;

  // Shows the dialog and runs work on a thread of its own meanwhile. Returns when
  // work has returned: the value given to End, or Answer::Cancel when work
  // returned without calling End. work must not throw. Callable once.
  virtual uint32_t RunModal(std::function<void()> work) = 0;
};

// A dialog backend: makes progress dialogs and asks the two questions. The
// questions are asked from the working thread, with or without a progress
// dialog. A backend may raise an Error from a question (for instance when
// nobody can answer); that ends the item like any other error.
struct OperationDialogs : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::OperationDialogs";
  using Base = BaseFace;

  virtual FacePtr<ProgressDialog> CreateProgressDialog(const BaseString& caption) = 0;
  // "File exists. Overwrite?" for path. Returns Answer::Overwrite, Skip,
  // OverwriteAll, SkipAll or Cancel. With singleItem only Overwrite or Cancel.
  virtual uint32_t AskOverwrite(const BaseString& path, bool singleItem) = 0;
  // An item failed: two lines of the error (the second may be empty) and the
  // item's path. Returns Answer::Ignore, IgnoreAll or Cancel; with singleItem
  // never IgnoreAll.
  virtual uint32_t AskError(const BaseString& line1, const BaseString& line2,
                            const BaseString& path, bool singleItem) = 0;
  // The policies each run starts with.
  virtual OverwritePolicy GetOverwritePolicy() = 0;
  virtual ErrorPolicy GetErrorPolicy() = 0;
};

// The process's choice of operation dialogs. "CID_Gui::OperationDialogs"
// gives the dialogs this process chose, else a new default backend (Qt when a
// display is named and Qt starts, "CID_Gui::QtOperationDialogs"; else the
// terminal when standard input and standard error are terminals; else one
// that asks nobody). A chosen object that also offers Gui::CommonDialogs and
// Gui::AuthenticationDialog is given for "CID_Gui::CommonDialogs" too. Runs
// of this process that were given no dialogs of their own use the choice;
// so do runs of a server process whose requests this process makes (their
// dialogs are created one step back, in here). Hosts, which reach the module
// through class identifiers only, choose through "CID_Gui::OperationDialogsChoice"
// (every instance sets the same process-wide choice).
inline constexpr const char16_t kOperationDialogsClsid[] = u"CID_Gui::OperationDialogs";
inline constexpr const char16_t kOperationDialogsChoiceClsid[] = u"CID_Gui::OperationDialogsChoice";

struct OperationDialogsChoice : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::OperationDialogsChoice";
  using Base = BaseFace;
  // Chooses the dialogs; null goes back to the default. The choice holds the
  // object (and so the module it comes from) until it is replaced: a host lets
  // go of it (Set with null) before it unloads that module.
  virtual void Set(const FacePtr<OperationDialogs>& dialogs) = 0;
  // The dialogs chosen, null when none.
  virtual FacePtr<OperationDialogs> Get() = 0;
};

// Settings of the built-in backends ("CID_Gui::TerminalOperationDialogs",
// "CID_Gui::NonInteractiveOperationDialogs").
struct OperationDialogsSetup : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::OperationDialogsSetup";
  using Base = BaseFace;
  virtual void SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) = 0;
};

// The non-interactive backend's script: answers for tests and automation, and
// a transcript of every call the runs made, one line each:
//   "total <count> <kind>", "start <name> <KiB>", "finish Finished|Failed|Skipped",
//   "busy 1|0", "end <result>", "overwrite? <path> single|multi",
//   "error? <line1> | <line2> | <path> single|multi" (names in UTF-8).
struct ScriptedDialogs : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::ScriptedDialogs";
  using Base = BaseFace;
  // Questions take queued answers in order. A question with no answer left
  // raises an Error saying that nobody could answer it.
  virtual void QueueAnswer(uint32_t answer) = 0;
  // Presses Cancel while item number `index` (0-based, counted over StartItem
  // calls of all runs) is in progress.
  virtual void CancelDuringItem(uint32_t index) = 0;
  virtual std::vector<std::string> GetTranscript() = 0;
  // The backup password typed into the next authentication question that
  // answers "Use password".
  virtual void QueuePassword(const BaseString& password) = 0;
};

// The terminal backend's streams: questions read keys from inputFd and write to
// outputFd, the progress bar is drawn on outputFd. Defaults: 0 and 2.
struct TerminalDialogsSetup : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::TerminalDialogsSetup";
  using Base = BaseFace;
  virtual void SetStreams(int inputFd, int outputFd) = 0;
};

}  // namespace Gui

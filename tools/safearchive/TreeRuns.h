// Whole folder trees on the command line: runs of the module's recursive
// worker with the dialogs and policies the command line chose, and the tree
// forms of add, extract, rm, mv and the cp and shred commands built on them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/OperationDialogs.h"
#include "safearchive/RecursiveWorker.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Session.h"

namespace Tool {

// --on-error=ask|ignore|stop for the commands that work on trees.
Cli::OptionSpec OnErrorOption();

// The worker as this call uses it. On a terminal (standard input and standard
// error) runs show a progress line and ask their questions by key; elsewhere
// nobody is asked: --overwrite and --on-error decide, and a conflict or error
// nobody may decide ends the run with its error. Either way every run has a
// progress dialog of the tool's own, whose Cancel is also pressed by SIGINT and
// SIGTERM: the run stops after the current item, and the item under way is
// taken out again (a file being encrypted is deleted from the archive once
// stored; during a file being decrypted the tool ends at once, and the file,
// still without its name, goes with it).
class TreeRun {
 public:
  struct State;

  explicit TreeRun(Invocation& call);
  ~TreeRun();
  SafeArchive::RecursiveWorker& Worker() { return *worker_; }
  bool WithDialog() const { return true; }
  // Runs one operation of the worker with SIGINT and SIGTERM pressing Cancel;
  // decrypting marks a Decrypt. Returns what the operation returned; an error
  // that ends it first names the item it failed on.
  uint32_t Guarded(const std::function<uint32_t()>& operation, bool decrypting = false);
  // Adds up what runs returned: items skipped or whose error was ignored.
  void Count(uint32_t result) { skipped_ += result; }
  // Cli::ExitOk, or Cli::ExitPartial after a note when items were skipped or ignored.
  int Exit() const;

 private:
  FacePtr<SafeArchive::RecursiveWorker> worker_;
  std::shared_ptr<State> state_;
  uint32_t skipped_ = 0;
};

bool IsDiskFolder(const std::string& path);

// Encrypts the disk folder tree into innerFolder under the folder's own name.
void AddTree(TreeRun& run, SafeArchive::FileArchive& archive, const std::string& diskFolder,
             const BaseString& innerFolder);
// Decrypts the archive folder (the root for an empty path: its content) into diskFolder.
void ExtractTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner,
                 const std::string& diskFolder);
// Deletes a file or a whole folder tree inside the archive.
void RemoveTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner);
// Moves the items into the folder target (created when missing), keeping their names.
void MoveItems(TreeRun& run, SafeArchive::FileArchive& archive,
               const std::vector<BaseString>& sources, const BaseString& target);

}  // namespace Tool

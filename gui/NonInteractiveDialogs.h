// The backend that asks nobody: each run starts with the policies it was
// given, and questions take answers from a script. A question with no answer
// left raises an Error, so a run without a terminal never blocks.
#pragma once
#include <deque>
#include <memory>
#include <mutex>

#include "durev/Impl.h"
#include "gui/OperationDialogs.h"

namespace Gui {

class NonInteractiveDialogs final : public Object::Impl<NonInteractiveDialogs, OperationDialogs,
                                                        OperationDialogsSetup, ScriptedDialogs> {
 public:
  // The script is shared with the progress dialogs this backend makes.
  struct Script {
    std::mutex mutex;
    std::deque<uint32_t> answers;
    std::vector<std::string> transcript;
    uint32_t itemsStarted = 0;
    uint32_t cancelDuringItem = UINT32_MAX;
    void Record(std::string line);
  };

  NonInteractiveDialogs();

  FacePtr<ProgressDialog> CreateProgressDialog(const BaseString& caption) override;
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override;
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override;
  OverwritePolicy GetOverwritePolicy() override;
  ErrorPolicy GetErrorPolicy() override;

  void SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) override;

  void QueueAnswer(uint32_t answer) override;
  void CancelDuringItem(uint32_t index) override;
  std::vector<std::string> GetTranscript() override;

 private:
  uint32_t NextAnswer(const char* question, const BaseString& path);

  std::shared_ptr<Script> script_;
  OverwritePolicy overwrite_ = OverwritePolicy::Ask;
  ErrorPolicy error_ = ErrorPolicy::Ask;
};

}  // namespace Gui

// The dialogs across processes: a server whose request this process makes
// shows its dialogs here, through proxies of the objects of this process
// (see include/remote/ProxyStub.h for how each method travels). Method
// indices:
//
//   "IID_Gui::OperationDialogs"         1 CreateProgressDialog, 2 AskOverwrite,
//                                       3 AskError, 4 GetOverwritePolicy,
//                                       5 GetErrorPolicy
//   "IID_Gui::ProgressDialog"           1 SetTotal, 2 StartItem, 3 FinishItem,
//                                       4 IsCancelled, 5 SetBusy, 6 IsVisible,
//                                       7 End
//   "IID_Gui::CommonDialogs"            1 ShowError, 2 MessageBox,
//                                       3 GeneralMessageBox (check box state in and out)
//   "IID_SafeArchive::AuthenticateDlg"  1 Ask (password in and out)
//
// Enumerations travel as u32. An Error (ShowError) travels as its layers,
// innermost first: u32 count, then for each u32 code and string text (the
// layer's description: its text, or the text code of an internal layer); the
// far side rebuilds an Error of those layers.
//
// ProgressDialog::RunModal takes work to run and cannot travel: the proxy's
// RunModal runs the work on the caller's own thread (so that the dialog's
// calls come from the thread whose caller waits, and can be served) and
// returns the value the work gave to End, else Answer::Cancel.
#include <mutex>

#include "durev/Error.h"
#include "gui/CommonDialogs.h"
#include "gui/OperationDialogs.h"
#include "remote/ProxyStub.h"

namespace Object::Remote {

template <>
struct Marshal<Error> {
  static void Write(WriteArchive& a, RefQueue&, const Error& e) {
    const size_t n = e.GetLayerCount();
    a.WriteU32(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
      a.WriteU32(e.GetLayers()[i].code).WriteString(e.GetDescription(i));
    }
  }
  static Error Read(ReadArchive& a, RefReader&) {
    const uint32_t n = a.ReadU32();
    // Every layer takes at least eight bytes: a count the rest cannot hold
    // is not believed.
    if (n > a.Remaining() / 8) MalformedItem();
    Error e;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t code = a.ReadU32();
      e.AddLayer(code, a.ReadString());
    }
    return e;
  }
};

template <>
struct RemoteInterface<Gui::OperationDialogs> {
  using I = Gui::OperationDialogs;
  using Rows = Table<Row<1, &I::CreateProgressDialog>, Row<2, &I::AskOverwrite>,
                     Row<3, &I::AskError>, Row<4, &I::GetOverwritePolicy>,
                     Row<5, &I::GetErrorPolicy>>;
};

template <>
struct RemoteInterface<Gui::ProgressDialog> {
  using I = Gui::ProgressDialog;
  using Rows = Table<Row<1, &I::SetTotal>, Row<2, &I::StartItem>, Row<3, &I::FinishItem>,
                     Row<4, &I::IsCancelled>, Row<5, &I::SetBusy>, Row<6, &I::IsVisible>,
                     Row<7, &I::End>>;
};

template <>
struct RemoteInterface<Gui::CommonDialogs> {
  using I = Gui::CommonDialogs;
  using Rows =
      Table<Row<1, &I::ShowError>, Row<2, &I::MessageBox>, Row<3, &I::GeneralMessageBox>>;
};

template <>
struct RemoteInterface<Gui::AuthenticationDialog> {
  using Rows = Table<Row<1, &Gui::AuthenticationDialog::Ask>>;
};

namespace {

class OperationDialogsProxyImpl final
    : public ProxyImpl<OperationDialogsProxyImpl, Gui::OperationDialogs> {
  using I = Gui::OperationDialogs;

 public:
  FacePtr<Gui::ProgressDialog> CreateProgressDialog(const BaseString& caption) override {
    return Forward<&I::CreateProgressDialog>(caption);
  }
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override {
    return Forward<&I::AskOverwrite>(path, singleItem);
  }
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override {
    return Forward<&I::AskError>(line1, line2, path, singleItem);
  }
  Gui::OverwritePolicy GetOverwritePolicy() override { return Forward<&I::GetOverwritePolicy>(); }
  Gui::ErrorPolicy GetErrorPolicy() override { return Forward<&I::GetErrorPolicy>(); }
};

class ProgressDialogProxyImpl final
    : public ProxyImpl<ProgressDialogProxyImpl, Gui::ProgressDialog> {
  using I = Gui::ProgressDialog;

 public:
  void SetTotal(uint32_t count, uint32_t kind) override { Forward<&I::SetTotal>(count, kind); }
  void StartItem(const BaseString& name, uint32_t sizeKiB) override {
    Forward<&I::StartItem>(name, sizeKiB);
  }
  void FinishItem(Gui::ItemStatus status) override { Forward<&I::FinishItem>(status); }
  bool IsCancelled() override { return Forward<&I::IsCancelled>(); }
  void SetBusy(bool busy) override { Forward<&I::SetBusy>(busy); }
  bool IsVisible() override { return Forward<&I::IsVisible>(); }
  void End(uint32_t result) override {
    {
      // The first result counts, as in the dialog itself; kept here too for
      // RunModal, whether or not the call gets through.
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        result_ = result;
      }
    }
    Forward<&I::End>(result);
  }
  uint32_t RunModal(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (ran_) throw Error::Internal("commdlg", ErrorCode::Internal, "progress-dlg-reused");
      ran_ = true;
    }
    work();
    std::lock_guard lock(mutex_);
    return ended_ ? result_ : Gui::Answer::Cancel;
  }

 private:
  std::mutex mutex_;
  bool ran_ = false;
  bool ended_ = false;
  uint32_t result_ = Gui::Answer::Cancel;
};

class CommonDialogsProxyImpl final : public ProxyImpl<CommonDialogsProxyImpl, Gui::CommonDialogs> {
  using I = Gui::CommonDialogs;

 public:
  void ShowError(const Error& error, uint64_t owner) override {
    Forward<&I::ShowError>(error, owner);
  }
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override {
    return Forward<&I::MessageBox>(owner, text, caption, style);
  }
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override {
    return Forward<&I::GeneralMessageBox>(owner, text, caption, icon, buttons, flags, helpContext,
                                          checkBoxCaption, checkBoxState);
  }
};

class AuthenticationDialogProxyImpl final
    : public ProxyImpl<AuthenticationDialogProxyImpl, Gui::AuthenticationDialog> {
 public:
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override {
    return Forward<&Gui::AuthenticationDialog::Ask>(owner, archivePath, archiveHasPassword,
                                                    password);
  }
};

Module::FactoryRegistration g_dialogProxies{
    ProxyEntry<Gui::OperationDialogs, OperationDialogsProxyImpl>(),
    StubEntry<Gui::OperationDialogs>(),
    ProxyEntry<Gui::ProgressDialog, ProgressDialogProxyImpl>(),
    StubEntry<Gui::ProgressDialog>(),
    ProxyEntry<Gui::CommonDialogs, CommonDialogsProxyImpl>(),
    StubEntry<Gui::CommonDialogs>(),
    ProxyEntry<Gui::AuthenticationDialog, AuthenticationDialogProxyImpl>(),
    StubEntry<Gui::AuthenticationDialog>()};

}  // namespace
}  // namespace Object::Remote

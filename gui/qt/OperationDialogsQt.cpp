/*
 * Builds the Qt windows for file operations: the overwrite, item error, password and folder access
 * questions, each a fixed-width modal dialog under the title image, plus the progress window. A
 * working thread reports items through QtProgressDialog, which appends rows and updates its model
 * under mutex_. ProgressWindow is created by Show and deleted by Hide, both on the GUI thread.
 * While it exists it copies that state under the same lock on a 100 ms timer and ticks the model
 * once a second.
 */
#include "gui/qt/OperationDialogsQt.h"

#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Properties.h"
#include "gui/CommonDialogs.h"
#include "gui/Accelerators.h"
#include "messages/Msg.h"
#include "gui/qt/QtRuntime.h"

namespace Gui {

using QtUi::ToQt;

// Keeps the whole text in full_ and shows only a middle-elided form of it; the Ignored horizontal
// policy stops the label asking for the full text's width, so a long path cannot widen the dialog.
class PathLabel final : public QLabel {
 public:
  PathLabel(const QString& text, const char* name, QWidget* parent) : QLabel(parent), full_(text) {
    setObjectName(QString::fromLatin1(name));
    setToolTip(text);
    setMinimumWidth(120);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAlignment(Qt::AlignHCenter);
  }
  QString FullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Elides again on every resize, since the visible text depends on the current width; the
    // tooltip still carries the full text.
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 private:
  QString full_;
};

namespace {

constexpr int kDialogWidth = 380;

// Looks in the machine scope first, then the user's; an Error from either scope only moves on to
// the next, and an empty string comes back when neither yields a non-empty value.
QString InstallDir() {
  BaseString dir;
  for (bool machine : {true, false}) {
    try {
      PersistentProperties properties;
      properties.Open(u"Tolmarine\\1.0", machine);
      if (properties.TryGetString(u"InstallDir", dir) && !dir.empty()) return ToQt(dir);
    } catch (const Error&) {
      // A value of another kind names no folder.
    }
  }
  return {};
}

QLabel* TitleLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("4122"));
  const QPixmap image = LoadTitleImage(u"Title.png");
  if (!image.isNull()) label->setPixmap(image);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* Static(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

QString QtText(Msg::Id id) { return ToQt(Msg::Text(id)); }

QString DisplayPath(const BaseString& path) {
  QString s = ToQt(path);
  s.replace(u'\\', u'/');
  return s;
}

}  // namespace

QPixmap LoadTitleImage(const char16_t* fileName) {
  QString dir = InstallDir();
  if (dir.isEmpty()) return {};
  if (!dir.endsWith(u'/')) dir += u'/';
  QFile file(dir + QStringLiteral("rsc/") + QString::fromUtf16(fileName));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QImage image;
  if (!image.loadFromData(file.readAll())) return {};
  // Composites the image onto a fully opaque black canvas, so transparent pixels of the file show
  // as black rather than as the window's background.
  QImage opaque(image.size(), QImage::Format_ARGB32);
  opaque.fill(QColor(0, 0, 0, 255));
  QPainter painter(&opaque);
  painter.drawImage(0, 0, image);
  painter.end();
  return QPixmap::fromImage(opaque);
}

OverwriteDialog::OverwriteDialog(const BaseString& path, bool singleItem, QWidget* parent)
    : ModalDialogBase("4101", parent) {
  setWindowTitle(QtText(Msg::Id::DlgOverwriteCaption));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TitleLabel(this));
  layout->addWidget(Static(QtText(Msg::Id::DlgOverwriteQuestion), this));
  layout->addWidget(new PathLabel(DisplayPath(path), "4107", this));
  // Two rows: Overwrite, Skip and Cancel on top, the two All answers below.
  auto* grid = new QGridLayout;
  QPushButton* overwrite = AddButton(Answer::Overwrite, QtText(Msg::Id::DlgOverwrite));
  QPushButton* skip = AddButton(Answer::Skip, QtText(Msg::Id::DlgSkip));
  QPushButton* cancel = AddButton(Answer::Cancel, QtText(Msg::Id::DlgCancel));
  QPushButton* overwriteAll = AddButton(Answer::OverwriteAll, QtText(Msg::Id::DlgOverwriteAll));
  QPushButton* skipAll = AddButton(Answer::SkipAll, QtText(Msg::Id::DlgSkipAll));
  grid->addWidget(overwrite, 0, 0);
  grid->addWidget(skip, 0, 1);
  grid->addWidget(cancel, 0, 2);
  grid->addWidget(overwriteAll, 1, 0);
  grid->addWidget(skipAll, 1, 1);
  layout->addLayout(grid);
  overwrite->setDefault(true);
  if (singleItem) {
    // Only Overwrite and Cancel; the dialog ends below the first row.
    for (QPushButton* b : {skip, overwriteAll, skipAll}) {
      b->setEnabled(false);
      b->hide();
    }
  }
  setFixedWidth(kDialogWidth);
  // Fixes the dialog to the layout's size hint, which leaves out hidden widgets.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  overwrite->setFocus();
}

ItemErrorDialog::ItemErrorDialog(const BaseString& line1, const BaseString& line2,
                                 const BaseString& path, bool singleItem, QWidget* parent)
    : ModalDialogBase("4102", parent) {
  setWindowTitle(QtText(Msg::Id::DlgErrorCaption));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TitleLabel(this));
  layout->addWidget(Static(ToQt(line1), this, "4112"));
  layout->addWidget(Static(ToQt(line2), this, "4113"));
  layout->addWidget(new PathLabel(DisplayPath(path), "4107", this));
  auto* row = new QHBoxLayout;
  QPushButton* ignore = AddButton(Answer::Ignore, QtText(Msg::Id::DlgIgnore));
  QPushButton* ignoreAll = AddButton(Answer::IgnoreAll, QtText(Msg::Id::DlgIgnoreAll));
  QPushButton* cancel = AddButton(Answer::Cancel, QtText(Msg::Id::DlgCancel));
  row->addWidget(ignore);
  row->addWidget(ignoreAll);
  row->addWidget(cancel);
  layout->addLayout(row);
  ignore->setDefault(true);
  // Only the Ignore All answer goes for a single item; Ignore and Cancel stay.
  if (singleItem) {
    ignoreAll->setEnabled(false);
    ignoreAll->hide();
  }
  setFixedWidth(kDialogWidth);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  ignore->setFocus();
}

AuthenticateDlg::AuthenticateDlg(const BaseString& archivePath, bool archiveHasPassword,
                                 QWidget* parent)
    : ModalDialogBase("4103", parent) {
  setWindowTitle(QtText(Msg::Id::DlgAuthCaption));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TitleLabel(this));
  layout->addWidget(new PathLabel(DisplayPath(archivePath), "4121", this));
  QPushButton* scan = AddButton(AuthAnswer::ScanAgain, QtText(Msg::Id::DlgScanAgain));
  layout->addWidget(scan);
  auto* label = Static(QtText(Msg::Id::DlgBackupPassword), this);
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("4119"));
  password_->setEchoMode(QLineEdit::Password);
  label->setBuddy(password_);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(password_, 1);
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout;
  QPushButton* use = AddButton(AuthAnswer::UsePassword, QtText(Msg::Id::DlgUsePassword));
  QPushButton* cancel = AddButton(AuthAnswer::Cancel, QtText(Msg::Id::DlgCancel));
  buttons->addStretch(1);
  buttons->addWidget(use);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // With no password on the archive only Scan again and Cancel can be pressed; the label, field
  // and Use password stay visible but disabled.
  if (!archiveHasPassword) {
    for (QWidget* w : std::initializer_list<QWidget*>{label, password_, use}) {
      w->setEnabled(false);
    }
  }
  scan->setDefault(true);
  setFixedWidth(kDialogWidth);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  scan->setFocus();
}

BaseString AuthenticateDlg::TakePassword() {
  BaseString out;
  {
    // QString holds UTF-16, so its code units go straight into the char16_t string with no
    // re-encoding.
    const QString typed = password_->text();
    out.str().assign(reinterpret_cast<const char16_t*>(typed.utf16()), size_t(typed.size()));
  }
  // The field's text is overwritten in place before it is cleared (best
  // effort: Qt's own copies are out of reach).
  QString field = password_->text();
  password_->clear();
  if (!field.isEmpty()) {
    QChar* p = field.data();  // the last reference now: no copy is made
    for (qsizetype i = 0; i < field.size(); ++i) p[i] = QChar(0);
  }
  return out;
}

FolderAccessDialog::FolderAccessDialog(QWidget* parent) : ModalDialogBase("4104", parent) {
  setWindowTitle(QtText(Msg::Id::DlgFolderAccessCaption));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TitleLabel(this));
  layout->addWidget(Static(QtText(Msg::Id::DlgFolderAccessText), this));
  auto* row = new QHBoxLayout;
  QPushButton* go = AddButton(4123, QtText(Msg::Id::DlgContinue));
  QPushButton* cancel = AddButton(Answer::Cancel, QtText(Msg::Id::DlgCancelPlain));
  row->addStretch(1);
  row->addWidget(go);
  row->addWidget(cancel);
  layout->addLayout(row);
  go->setDefault(true);
  setFixedWidth(kDialogWidth);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  go->setFocus();
}

ProgressWindow::ProgressWindow(QtProgressDialog& owner, const BaseString& caption)
    : ModalDialogBase("4100"), owner_(owner), language_(Nls::RudivGetLangId()) {
  setWindowTitle(ToQt(caption));
  SetClosable(false);  // Cancel is the way out, and it waits for the current file
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TitleLabel(this));
  layout->addWidget(Static(QtText(Msg::Id::DlgInProgress), this));
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("4105"));
  // A minimum and maximum of zero make Qt draw a busy indicator until the first Refresh supplies
  // the model's range.
  bar_->setRange(0, 0);
  bar_->setValue(0);
  bar_->setEnabled(false);
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("4106"));
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setColumnCount(2);
  list_->setHeaderLabels({QtText(Msg::Id::DlgStatusColumn), QtText(Msg::Id::DlgFileNameColumn)});
  list_->setFixedSize(kDialogWidth - 20, 150);
  // "Status" is 60 pixels wide, or as wide as its longest text where the
  // font needs more; "File name" takes the rest less 81, at least 100.
  int status = 60;
  for (Msg::Id t : {Msg::Id::DlgStatusColumn, Msg::Id::DlgProcessing, Msg::Id::DlgFinished,
                    Msg::Id::DlgFailed, Msg::Id::DlgSkipped}) {
    // Each text's width plus 14 for padding: a text measuring 70 pixels makes the column 84 wide,
    // while texts narrower than 46 pixels leave it at 60.
    status = std::max(status, list_->fontMetrics().horizontalAdvance(QtText(t)) + 14);
  }
  list_->setColumnWidth(0, status);
  // The list is 360 pixels wide (kDialogWidth less 20), so this column comes to 279.
  list_->setColumnWidth(1, std::max(100, list_->width() - 81));
  layout->addWidget(list_);
  notice_ = Static(QtText(Msg::Id::DlgCancelInProgress), this, "4124");
  notice_->hide();
  layout->addWidget(notice_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton(QtText(Msg::Id::DlgCancel), this);
  cancel_->setObjectName(QStringLiteral("2"));
  // Cancel is one-shot: after asking the owner to stop, the button is disabled and hidden and the
  // notice shown in its place, so a second press cannot reach owner_.Cancel.
  connect(cancel_, &QPushButton::clicked, this, Guarded([this] {
            owner_.Cancel();
            cancel_->setEnabled(false);
            cancel_->hide();
            notice_->show();
          }));
  row->addWidget(cancel_);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  cancel_->setFocus();

  // Both timers are children of the window, so deleting it in Hide stops them.
  auto* refresh = new QTimer(this);
  connect(refresh, &QTimer::timeout, this, [this] { Refresh(); });
  refresh->start(100);
  auto* tick = new QTimer(this);
  connect(tick, &QTimer::timeout, this, [this] { Tick(); });
  tick->start(1000);
}

void ProgressWindow::Tick() {
  // The working thread also drives the model through StartItem and FinishItem, so every access
  // takes owner_.mutex_.
  std::lock_guard lock(owner_.mutex_);
  owner_.model_.Tick();
}

void ProgressWindow::Refresh() {
  // Only the rows from the last one shown on can have changed: the working
  // thread adds rows and ends the last one. A long list costs nothing per
  // refresh.
  const size_t first = rowsShown_ > 0 ? size_t(rowsShown_) - 1 : 0;
  // Starts one row before the count already shown because the working thread may have finished
  // that row since; with 5 rows shown and 7 in the owner, rows 4 to 6 are copied, item 4 rewritten
  // and items 5 and 6 created.
  std::vector<QtProgressDialog::Row> rows;
  size_t total = 0;
  uint32_t range = 0, position = 0;
  bool enabled = false;
  {
    std::lock_guard lock(owner_.mutex_);
    range = owner_.model_.Range();
    position = owner_.model_.Position();
    enabled = owner_.model_.Enabled();
    total = owner_.rows_.size();
    // The rows are copied so the widgets can be updated after the lock is released, which keeps
    // the working thread's wait short.
    if (first < total) rows.assign(owner_.rows_.begin() + ptrdiff_t(first), owner_.rows_.end());
  }
  bar_->setRange(0, int(range));
  bar_->setValue(int(position));
  bar_->setEnabled(enabled);
  for (size_t k = 0; k < rows.size(); ++k) {
    const int i = int(first + k);
    // Since rows_ only grows, an index past the last item equals the item count, so the appended
    // item takes that index.
    QTreeWidgetItem* item = i < list_->topLevelItemCount() ? list_->topLevelItem(i)
                                                           : new QTreeWidgetItem(list_);
    item->setText(0, ToQt(Msg::TextIn(rows[k].status, language_)));
    item->setText(1, ToQt(rows[k].name));
  }
  // Scrolls to the newest row and records the count only when it changed, so an unchanged list
  // leaves the user's scroll position alone; focus returns to Cancel while it is still shown.
  if (int(total) != rowsShown_ && total > 0) {
    list_->scrollToItem(list_->topLevelItem(int(total) - 1));
    rowsShown_ = int(total);
    if (cancel_->isVisible()) cancel_->setFocus();
  }
}

QtProgressDialog::~QtProgressDialog() = default;

void QtProgressDialog::StartItem(const BaseString& name, uint32_t sizeKiB) {
  std::lock_guard lock(mutex_);
  model_.StartItem(name, sizeKiB);
  // Each item gets a Processing row that FinishItem later rewrites; rows_ and the model change
  // under one lock so a Refresh sees them agree.
  rows_.push_back({Msg::Id::DlgProcessing, name});
}

void QtProgressDialog::FinishItem(ItemStatus status) {
  std::lock_guard lock(mutex_);
  model_.FinishItem(status);
  if (rows_.empty()) return;
  // Any status other than Finished or Failed reads as Skipped.
  const Msg::Id text = status == ItemStatus::Finished  ? Msg::Id::DlgFinished
                      : status == ItemStatus::Failed ? Msg::Id::DlgFailed
                                                     : Msg::Id::DlgSkipped;
  rows_.back().status = text;
}

void QtProgressDialog::Show() {
  // The calling thread's language is read here and applied on the GUI thread while the window is
  // built, so its texts match the caller's.
  const uint32_t language = Nls::RudivGetLangId();
  // RunOnGuiThread waits for the lambda to finish, which lets it capture locals by reference.
  QtUi::RunOnGuiThread([&] {
    QtUi::LanguageScope scope(language);
    window_ = new ProgressWindow(*this, caption_);
    window_->show();
    window_->raise();
  });
}

void QtProgressDialog::Hide() {
  QtUi::RunOnGuiThread([&] {
    // Deleting the window also deletes its timers, so no Refresh reads the owner after this.
    delete window_;
    window_ = nullptr;
  });
}

void QtProgressDialog::ModalLoop() {
  // Only the GUI thread needs its own loop here; any other thread uses the base class's wait.
  if (!QtUi::OnGuiThread()) {
    ProgressDialogBase::ModalLoop();
    return;
  }
  // The GUI thread itself waits: its events go on meanwhile.
  while (!WaitForWork(std::chrono::milliseconds(0))) {
    // Polls with a zero timeout and lets Qt handle events for up to 50 ms between polls, so the
    // progress window keeps refreshing while this thread waits.
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    Mt::CheckInterruption();
  }
}

}  // namespace Gui

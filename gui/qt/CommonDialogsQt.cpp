/*
 * Builds the two common Qt dialogs on ModalDialogBase. The error dialog shows the error's
 * formatted text above a two-column list of its layers, which a toggle shows and hides. The
 * message box lays out an optional icon, wrapped plain text, an optional check box and the given
 * buttons. Every click handler is wrapped by Guarded, so a throw ends the dialog and reaches the
 * code that ran it. A button ends the run with its 1-based number, which MessageBoxIndex turns
 * into the general form's answer.
 */
#include "gui/qt/CommonDialogsQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "durev/Nls.h"
#include "gui/CommonDialogs.h"
#include "gui/ErrorCodeText.h"
#include "gui/Accelerators.h"
#include "messages/Msg.h"

namespace Gui {
namespace {

using QtUi::ToQt;

// Any icon value other than the three styles listed, including zero or unknown values, gets the
// information pixmap.
QStyle::StandardPixmap IconFor(uint32_t icon) {
  switch (icon) {
    case Style::IconError:
      return QStyle::SP_MessageBoxCritical;
    case Style::IconQuestion:
      return QStyle::SP_MessageBoxQuestion;
    case Style::IconExclamation:
      return QStyle::SP_MessageBoxWarning;
    default:
      return QStyle::SP_MessageBoxInformation;
  }
}

QLabel* IconLabel(QWidget* parent, uint32_t icon, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // The standard icon is rendered at the style's message-box icon size, so it matches the
  // platform's own boxes.
  const int size = parent->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, parent);
  label->setPixmap(parent->style()->standardIcon(IconFor(icon), nullptr, parent).pixmap(size, size));
  label->setAlignment(Qt::AlignTop);
  return label;
}

}  // namespace

// The language is captured here so that the toggle's later label lookups in SetExpanded use it
// rather than whatever the current thread's language is.
ErrorDialog::ErrorDialog(const Error& error, QWidget* parent)
    : ModalDialogBase("5000", parent), language_(Nls::RudivGetLangId()) {
  setWindowTitle(ToQt(Msg::Text(Msg::Id::DlgErrorDialogCaption)));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(IconLabel(this, Style::IconError, "5003"));
  auto* text = new QPlainTextEdit(this);
  text->setObjectName(QStringLiteral("5002"));
  text->setReadOnly(true);
  // Line feeds become line breaks of the control; the text is shown as it stands.
  text->setPlainText(ToQt(error.Format()));
  text->setMinimumWidth(420);
  text->setFixedHeight(90);
  top->addWidget(text, 1);
  layout->addLayout(top);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* ok = AddButton(1, ToQt(Msg::Text(Msg::Id::DlgOk)));
  ok->setDefault(true);
  details_ = new QPushButton(this);
  details_->setObjectName(QStringLiteral("5001"));
  details_->setAutoDefault(false);
  // Through Guarded, a throw from SetExpanded ends the dialog and is rethrown by its run instead
  // of escaping into Qt's event loop.
  connect(details_, &QPushButton::clicked, this, Guarded([this] { SetExpanded(!expanded_); }));
  buttons->addWidget(ok);
  buttons->addWidget(details_);
  layout->addLayout(buttons);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("5000"));
  list_->setRootIsDecorated(false);
  list_->setColumnCount(2);
  list_->setHeaderLabels(
      {ToQt(Msg::Text(Msg::Id::DlgCodeColumn)), ToQt(Msg::Text(Msg::Id::DlgDescriptionColumn))});
  const auto& layers = error.GetLayers();
  for (size_t i = 0; i < layers.size(); ++i) {
    std::optional<uint32_t> next;
    // Each code cell also gets the code of the layer below it; the last row gets none. For three
    // layers, next is layers[1].code, then layers[2].code, then empty.
    if (i + 1 < layers.size()) next = layers[i + 1].code;
    auto* row = new QTreeWidgetItem(list_);
    row->setText(0, QString::fromStdString(ErrorCodeCell(layers[i].code, next)));
    row->setText(1, ToQt(error.GetDescription(i)));
  }
  list_->resizeColumnToContents(0);
  list_->resizeColumnToContents(1);
  list_->setFixedHeight(140);
  layout->addWidget(list_);
  // With a fixed-size constraint, the window follows the layout's size hint, so adjustSize can
  // shrink it when the list is hidden.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Must come after list_ and details_ are created, because SetExpanded dereferences both; it also
  // gives the toggle its first label.
  SetExpanded(false);
  ok->setFocus();
}

void ErrorDialog::SetExpanded(bool expanded) {
  expanded_ = expanded;
  // Collapsed, the dialog ends where the list begins.
  list_->setVisible(expanded);
  // Disabling the hidden list as well keeps it out of the focus chain while collapsed.
  list_->setEnabled(expanded);
  details_->setText(
      ToQt(Msg::TextIn(expanded ? Msg::Id::DlgDetailsLess : Msg::Id::DlgDetailsMore, language_)));
  adjustSize();
}

MsgBoxImpl::MsgBoxImpl(const BaseString& text, const BaseString& caption, uint32_t icon,
                       const std::vector<BaseString>& buttons, uint32_t flags,
                       const BaseString& checkBoxCaption, bool checkBoxState, QWidget* parent)
    : ModalDialogBase("msgbox", parent) {
  setWindowTitle(ToQt(caption));
  if (flags & BoxFlag::NoCaption) setWindowFlag(Qt::FramelessWindowHint, true);
  if (flags & BoxFlag::Topmost) setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (flags & BoxFlag::ToolWindow) setWindowFlag(Qt::Tool, true);
  SetClosable(!(flags & BoxFlag::NoClose));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  if (icon != 0) top->addWidget(IconLabel(this, icon, "icon"));
  auto* label = new QLabel(ToQt(text), this);
  label->setObjectName(QStringLiteral("text"));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(260);
  label->setMaximumWidth(560);
  top->addWidget(label, 1);
  layout->addLayout(top);
  if (!checkBoxCaption.empty()) {
    checkBox_ = new QCheckBox(ToQt(checkBoxCaption), this);
    checkBox_->setObjectName(QStringLiteral("checkbox"));
    checkBox_->setChecked(checkBoxState);
    layout->addWidget(checkBox_);
  }
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The default index is held in the flags' DefaultMask bits from bit 16 up. For example, 0x20000
  // gives index 2; an index at or beyond the button count falls back to the first button.
  const size_t defaultIndex = (flags & BoxFlag::DefaultMask) >> 16;
  for (size_t i = 0; i < buttons.size(); ++i) {
    auto* button = new QPushButton(ToQt(buttons[i]), this);
    button->setObjectName(QString::number(1024 + i));
    // Numbers start at 1, so the first button ends the run with 1, and MessageBoxIndex treats a
    // run result of 0 as a failure.
    const int number = int(i) + 1;
    connect(button, &QPushButton::clicked, this, Guarded([this, number] { done(number); }));
    if (i == (defaultIndex < buttons.size() ? defaultIndex : 0)) {
      button->setDefault(true);
      button->setFocus();
    }
    row->addWidget(button);
  }
  if (flags & BoxFlag::HelpButton) {
    // Help answers nothing and leaves the box up; there is no help viewer.
    auto* help = new QPushButton(ToQt(Msg::Text(Msg::Id::DlgHelp)), this);
    help->setObjectName(QStringLiteral("9"));
    // Help is never the auto-default button and has no clicked connection, so Enter never triggers
    // it.
    help->setAutoDefault(false);
    row->addWidget(help);
  }
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// False when no check box caption was given, because then no check box exists.
bool MsgBoxImpl::CheckBoxState() const { return checkBox_ != nullptr && checkBox_->isChecked(); }

int32_t MessageBoxIndex(int runResult, size_t buttonCount) {
  if (runResult == 0) throw Error::Internal("commdlg", ErrorCode::Internal, "msgbox-fail %d", 0);
  // A closed box (-1) or any result beyond the list gives -1; otherwise the index is zero-based,
  // so run result 2 with three buttons gives 1.
  if (runResult < 0 || static_cast<size_t>(runResult) > buttonCount) return -1;
  return runResult - 1;
}

}  // namespace Gui

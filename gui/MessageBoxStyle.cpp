/*
 * Turns a message-box style word into its buttons, its default button and the general box's form.
 * The low nibble picks the button set, 0xF0 the icon, 0xF00 the default button's index, and the
 * higher bits set flags.
 */
#include "gui/MessageBoxStyle.h"

#include "gui/CommonDialogs.h"

namespace Gui {

std::vector<StyleButton> ButtonsForStyle(uint32_t style) {
  // Any low-nibble value that has no case here, known or not, gets OK alone.
  switch (style & 0xF) {
    case Style::OkCancel:
      return {{Button::Ok, Msg::Id::DlgOk}, {Button::Cancel, Msg::Id::DlgCancel}};
    case Style::AbortRetryIgnore:
      return {{Button::Abort, Msg::Id::DlgAbort},
              {Button::Retry, Msg::Id::DlgRetry},
              {Button::Ignore, Msg::Id::DlgIgnore}};
    case Style::YesNoCancel:
      return {{Button::Yes, Msg::Id::DlgYes},
              {Button::No, Msg::Id::DlgNo},
              {Button::Cancel, Msg::Id::DlgCancel}};
    case Style::YesNo:
      return {{Button::Yes, Msg::Id::DlgYes}, {Button::No, Msg::Id::DlgNo}};
    case Style::RetryCancel:
      return {{Button::Retry, Msg::Id::DlgRetry}, {Button::Cancel, Msg::Id::DlgCancel}};
    case Style::CancelTryContinue:
      return {{Button::Cancel, Msg::Id::DlgCancel},
              {Button::TryAgain, Msg::Id::DlgTryAgain},
              {Button::Continue, Msg::Id::DlgContinue}};
    default:
      return {{Button::Ok, Msg::Id::DlgOk}};
  }
}

int32_t DefaultButtonForStyle(uint32_t style) {
  const auto buttons = ButtonsForStyle(style);
  // The index comes from bits 0xF00. For example, 0x200 gives index 2, which is past the end of a
  // two-button set, so the first button becomes the default.
  const size_t index = (style & 0xF00) >> 8;
  return buttons[index < buttons.size() ? index : 0].id;
}

GeneralForm GeneralFormForStyle(uint32_t style, bool hasOwner) {
  GeneralForm form;
  for (const StyleButton& b : ButtonsForStyle(style)) {
    form.ids.push_back(b.id);
    // The general box takes the plain "Cancel" caption instead of the accelerator label.
    form.captions.push_back(Msg::Text(b.label == Msg::Id::DlgCancel ? Msg::Id::DlgCancelPlain : b.label));
  }
  const uint32_t buttons = style & 0xF;
  // These are the two sets without a Cancel button.
  if (buttons == Style::AbortRetryIgnore || buttons == Style::YesNo) form.flags |= BoxFlag::NoClose;
  const uint32_t icon = style & 0xF0;
  // Icon values outside the IconError..IconInformation range leave the icon at 0.
  if (icon >= Style::IconError && icon <= Style::IconInformation) form.icon = icon;
  // Because & binds more loosely than <<, the index is shifted first and then masked; for example,
  // 0x100 gives index 1, which lands at bit 16.
  form.flags |= ((style & 0xF00) >> 8) << 16 & BoxFlag::DefaultMask;
  if ((style & 0x3000) == 0x1000) form.flags |= BoxFlag::Topmost;
  if ((style & 0x3000) == 0x2000 && !hasOwner) form.flags |= 0x1;
  if (style & 0x4000) form.flags |= BoxFlag::HelpButton;
  if (style & 0x10000) form.flags |= BoxFlag::Foreground;
  // Both this bit and the 0x1000 value of bits 0x3000 set Topmost.
  if (style & 0x40000) form.flags |= BoxFlag::Topmost;
  return form;
}

int32_t AnswerForIndex(const GeneralForm& form, int32_t index) {
  // This covers -1 (box closed) and any index past the last button.
  if (index < 0 || static_cast<size_t>(index) >= form.ids.size()) return kClosedAnswer;
  return form.ids[static_cast<size_t>(index)];
}

}  // namespace Gui

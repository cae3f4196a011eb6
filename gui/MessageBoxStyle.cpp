#include "gui/MessageBoxStyle.h"

#include "gui/CommonDialogs.h"

namespace Gui {

std::vector<StyleButton> ButtonsForStyle(uint32_t style) {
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
  const size_t index = (style & 0xF00) >> 8;
  return buttons[index < buttons.size() ? index : 0].id;
}

}  // namespace Gui

#include "gui/MessageBoxStyle.h"

#include "gui/CommonDialogs.h"

namespace Gui {

std::vector<StyleButton> ButtonsForStyle(uint32_t style) {
  switch (style & 0xF) {
    case Style::OkCancel:
      return {{Button::Ok, OpText::Ok}, {Button::Cancel, OpText::Cancel}};
    case Style::AbortRetryIgnore:
      return {{Button::Abort, OpText::Abort}, {Button::Retry, OpText::Retry},
              {Button::Ignore, OpText::Ignore}};
    case Style::YesNoCancel:
      return {{Button::Yes, OpText::Yes}, {Button::No, OpText::No}, {Button::Cancel, OpText::Cancel}};
    case Style::YesNo:
      return {{Button::Yes, OpText::Yes}, {Button::No, OpText::No}};
    case Style::RetryCancel:
      return {{Button::Retry, OpText::Retry}, {Button::Cancel, OpText::Cancel}};
    case Style::CancelTryContinue:
      return {{Button::Cancel, OpText::Cancel}, {Button::TryAgain, OpText::TryAgain},
              {Button::Continue, OpText::Continue}};
    default:
      return {{Button::Ok, OpText::Ok}};
  }
}

int32_t DefaultButtonForStyle(uint32_t style) {
  const auto buttons = ButtonsForStyle(style);
  const size_t index = (style & 0xF00) >> 8;
  return buttons[index < buttons.size() ? index : 0].id;
}

}  // namespace Gui

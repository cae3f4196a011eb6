// The buttons of a message box by its style word (bits 0xF), in order, with
// the identifier each returns, and the default button (bits 0xF00: the
// second, third or fourth).
#pragma once
#include <cstdint>
#include <vector>

#include "gui/Accelerators.h"
#include "messages/Msg.h"

namespace Gui {

struct StyleButton {
  int32_t id;
  Msg::Id label;
};

// An unknown button style is treated as OK alone.
std::vector<StyleButton> ButtonsForStyle(uint32_t style);
// The identifier of the default button.
int32_t DefaultButtonForStyle(uint32_t style);
// A box closed without a choice answers Cancel, whatever its buttons.
inline constexpr int32_t kClosedAnswer = 2;

// A style word as the general message box takes it: the button captions and
// the identifier each returns, the BoxFlag bits and the icon bits (0xF0).
// The captions are the message box's own ("Cancel" without an accelerator).
struct GeneralForm {
  std::vector<int32_t> ids;
  std::vector<BaseString> captions;
  uint32_t flags = 0;
  uint32_t icon = 0;
};
GeneralForm GeneralFormForStyle(uint32_t style, bool hasOwner);
// The answer of a message box from the general form's: the identifier of the
// pressed button, kClosedAnswer for -1 or an index outside the list.
int32_t AnswerForIndex(const GeneralForm& form, int32_t index);

}  // namespace Gui

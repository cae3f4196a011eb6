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

}  // namespace Gui

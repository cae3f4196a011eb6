/*
 * Formats one cell of the error dialog's code column. For example, 0xFFFFFFFE reads as -2 and
 * prints "-2", while 2000 prints "0x07d0".
 */
#include "gui/ErrorCodeText.h"

#include <cstdio>

namespace Gui {

std::string ErrorCodeCell(uint32_t code, std::optional<uint32_t> nextCode) {
  if (nextCode && *nextCode == code) return {};
  char text[16];
  const int32_t asSigned = static_cast<int32_t>(code);
  if (code <= 1024 || (asSigned >= -65535 && asSigned <= 0)) {
    std::snprintf(text, sizeof text, "%d", asSigned);
  } else if (code < 65536) {
    std::snprintf(text, sizeof text, "0x%04x", code);
  } else {
    std::snprintf(text, sizeof text, "0x%08x", code);
  }
  return text;
}

}  // namespace Gui

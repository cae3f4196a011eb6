// Button labels: "&" marks the accelerator key, "&&" stands for one '&'.
#pragma once
#include "durev/BaseString.h"

namespace Gui {

// A button label without its accelerator mark ("取消(&C)" without its
// "(&C)"), and the accelerator key (lower case; 0 when the label has none).
BaseString StripAccelerator(const BaseString& label);
char16_t AcceleratorKey(const BaseString& label);

}  // namespace Gui

// The code column of the error dialog: how a layer's code is printed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace Gui {

// Empty when the next layer (toward the outside) has the same code; else
// "%d" for codes up to 1024 or, read as signed 32-bit, in [-65535, 0];
// "0x%04x" below 65536; "0x%08x" otherwise.
std::string ErrorCodeCell(uint32_t code, std::optional<uint32_t> nextCode);

}  // namespace Gui

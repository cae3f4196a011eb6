// The generated table behind Msg::Text (messages/Msg.cpp reads it; the
// message compiler writes its definition).
#pragma once
#include <iterator>

#include "durev/Nls.h"
#include "messages/MessageIds.h"

namespace Msg::Table {

// Keys in Id order.
extern const char* const kKeys[kCount];
// One row per language in the order of Nls::kLanguages; null where a
// language has no text of its own.
extern const char16_t* const kTexts[std::size(Nls::kLanguages)][kCount];

}  // namespace Msg::Table

// A localized text: (Windows language identifier, text) pairs; the text of
// the user-interface language is used, English (1033) when it has none.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "durev/BaseString.h"

namespace Gui {

class MessageTable {
 public:
  MessageTable(std::initializer_list<std::pair<uint32_t, const char16_t*>> entries)
      : entries_(entries) {}
  BaseString Get() const;
  BaseString Get(uint32_t languageId) const;

 private:
  std::vector<std::pair<uint32_t, const char16_t*>> entries_;
};

}  // namespace Gui

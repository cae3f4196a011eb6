#include "gui/Accelerators.h"

#include <cwctype>

namespace Gui {

BaseString StripAccelerator(const BaseString& label) {
  std::u16string out;
  std::u16string s = label.str();
  // Labels of languages without Latin letters name the key after the text, as
  // "取消(&C)": without the mark the parentheses go as well.
  if (s.size() >= 4 && s.ends_with(u")") && s[s.size() - 4] == u'(' && s[s.size() - 3] == u'&')
    s.erase(s.size() - 4);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&' && i + 1 < s.size()) ++i;  // "&&" stands for one '&'
    out += s[i];
  }
  return out;
}

char16_t AcceleratorKey(const BaseString& label) {
  const std::u16string& s = label.str();
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != u'&') continue;
    if (s[i + 1] == u'&') {
      ++i;
      continue;
    }
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(s[i + 1])));
  }
  return 0;
}

}  // namespace Gui

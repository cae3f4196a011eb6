// BaseString: the wide string of names, paths and texts, held as UTF-16 code
// units. Names order by plain code-unit comparison, as the archive stores them.
#pragma once
#include <compare>
#include <string>
#include <string_view>

class BaseString {
 public:
  BaseString() = default;
  BaseString(const char16_t* s) : s_(s ? s : u"") {}
  BaseString(std::u16string s) : s_(std::move(s)) {}
  BaseString(std::u16string_view s) : s_(s) {}
  BaseString(const char16_t* s, size_t n) : s_(s, n) {}

  // Conversions where a string meets the system (paths, terminal, logs).
  // Invalid UTF-8 becomes U+FFFD; unpaired surrogates become U+FFFD.
  static BaseString FromUtf8(std::string_view utf8);
  std::string ToUtf8() const;

  const char16_t* c_str() const noexcept { return s_.c_str(); }
  size_t size() const noexcept { return s_.size(); }
  size_t length() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  char16_t operator[](size_t i) const { return s_[i]; }
  const std::u16string& str() const noexcept { return s_; }
  std::u16string& str() noexcept { return s_; }
  operator std::u16string_view() const noexcept { return s_; }

  BaseString& operator+=(const BaseString& o) { s_ += o.s_; return *this; }
  BaseString& operator+=(char16_t c) { s_ += c; return *this; }
  friend BaseString operator+(BaseString a, const BaseString& b) { a += b; return a; }
  friend bool operator==(const BaseString& a, const BaseString& b) noexcept { return a.s_ == b.s_; }
  friend std::strong_ordering operator<=>(const BaseString& a, const BaseString& b) noexcept {
    return a.s_.compare(b.s_) <=> 0;
  }

 private:
  std::u16string s_;
};

// Short forms for the conversions above.
inline BaseString Wide(std::string_view utf8) { return BaseString::FromUtf8(utf8); }
inline std::string Narrow(std::u16string_view s) { return BaseString(s).ToUtf8(); }

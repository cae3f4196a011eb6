// A fresh folder for one test under $TMPDIR (or /tmp), removed with all its
// content when the object ends.
#pragma once
#include <string>
#include <string_view>

namespace TestSupport {

class TempDir {
 public:
  // The folder's name starts with prefix; std::runtime_error when it cannot be made.
  explicit TempDir(std::string_view prefix = "sa-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // A file right in the folder (or below it), written whole or read whole;
  // std::runtime_error when that fails.
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace TestSupport

// Passwords as the tool reads them: kept as UTF-16 (what the archive derives
// its key from) in storage that is wiped when dropped, and read from a file,
// a descriptor or the terminal, never from the command line.
#pragma once
#include <memory>
#include <string>

#include "durev/BaseString.h"

namespace Tool {

class Password {
 public:
  Password() = default;
  // Takes the UTF-8 text and wipes the caller's copy.
  static Password FromUtf8(std::string& utf8);
  Password(Password&&) noexcept = default;
  Password& operator=(Password&&) noexcept = default;
  ~Password() = default;

  bool IsEmpty() const { return !holder_ || holder_->text.empty(); }
  // The password as the archive takes it (empty when none).
  const BaseString& Wide() const;

 private:
  struct Wiped {
    BaseString text;
    ~Wiped();
  };
  std::unique_ptr<Wiped> holder_;  // on the heap, so a move never leaves a copy behind
};

// The first line of the file (without its line end). A file larger than 1 MiB,
// or a first line longer than that, is refused. An empty line is an error:
// to the archive an empty password means "use the keys".
Password ReadPasswordFile(const std::string& path);
// The first line read from the descriptor (at most 1 MiB); the descriptor is
// left open, just after the line.
Password ReadPasswordFd(int fd);
// Asks on the controlling terminal with echo off; with confirm, asks twice and
// insists on equal answers. Ctrl-C or end of input cancels (Error 0xE7210002).
Password PromptPassword(const std::string& prompt, bool confirm);

// True when standard input is a terminal the user can answer questions on.
bool StdinIsTerminal();
// Asks a question on the terminal and returns the answer line (echo on).
// Ctrl-C or end of input cancels.
std::string AskLine(const std::string& question);

}  // namespace Tool

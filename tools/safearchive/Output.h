// What the tool prints: errors with every layer, the exit code an error
// stands for, JSON strings, sizes and times, and the progress line of copies.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "durev/BaseString.h"
#include "durev/Error.h"
#include "messages/Msg.h"

namespace Tool {

// Prints "safearchive: <first line>" and then the layers of the error,
// outermost first, with their codes, to stderr. The internal layers (a text
// code and the tag of the part that raised it) are shown only when verbose.
void PrintError(const Error& e);
// Verbose error output: --verbose, or SAFEARCHIVE_DEBUG set to anything but
// "" or "0".
void SetVerbose(bool verbose);
bool Verbose();

// Names what an error is about: adds an outer layer "<subject>: <text>" over
// the outermost text, unless that text names the subject already. Cancelling
// is left alone.
void AddSubject(Error& e, const std::string& subject);
// Runs f; an Error it raises leaves with the subject named (AddSubject).
template <class F>
decltype(auto) About(const std::string& subject, F&& f) {
  try {
    return f();
  } catch (Error& e) {
    AddSubject(e, subject);
    throw;
  }
}
// The exit code an error stands for (cancelled, authentication failed, other).
int ExitCodeFor(const Error& e);

// The catalogue's text id in the user's language with args filled in, as the
// bytes the tool prints: a disk name in it comes back as the disk has it.
std::string Say(Msg::Id id, std::initializer_list<Msg::Arg> args = {});
// Bytes of the tool's own (a disk path, a name as typed) as a placeholder value.
Msg::Arg Arg(const std::string& bytes);

// Prints a line to stderr prefixed with "safearchive: ", control characters
// (and bytes that are not UTF-8) escaped.
void Note(const std::string& text);

// A JSON string of a name or text in the archive's form: exactly its UTF-16
// code units (a lone surrogate as a \u escape). Names taken from the disk are
// in that form already; a byte that is not UTF-8 shows as U+F080..U+F0FF and a
// '\' inside a name as U+F05C (DiskNames).
std::string JsonString(std::u16string_view wide);
// A name or path for standard output: escaped as Note does when standard
// output is a terminal, the bytes as they are otherwise.
std::string ForStdout(const std::string& bytes);
// The same for disk bytes (a disk path), mapped as DiskNames::FromDisk does.
std::string JsonString(const std::string& bytes);
// "2024-05-01 12:00:00" in local time.
std::string FormatTime(uint64_t secondsSince1970);
std::string HexOf(const uint8_t* data, size_t size);

// Shows "label  42%  12.3 MiB/s" on stderr while a copy runs, starting after a
// second and only when stderr is a terminal. done() is polled from the
// progress thread and must be safe to call from there.
class Progress {
 public:
  Progress(std::string label, uint64_t total, std::function<uint64_t()> done);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void Run();
  std::string label_;
  uint64_t total_;
  std::function<uint64_t()> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace Tool

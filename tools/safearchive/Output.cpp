#include "tools/safearchive/Output.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "durev/DiskNames.h"
#include "durev/Bytes.h"
#include "durev/Error.h"
#include "tools/safearchive/Cli.h"

namespace Tool {

namespace {
// A text of an error as the user sees it: names in it as the disk has them,
// control characters escaped.
std::string Shown(const BaseString& text) { return DiskNames::PrintableWide(text.str(), false); }

// A layer that only a developer reads: a text code with the tag of the part
// that raised it, such as "[shared] encrypt-cryptopp(...)".
bool IsInternal(const Error::Layer& layer) {
  return !layer.textCode.empty() || !layer.moduleTag.empty();
}

bool VerboseFromEnvironment() {
  const char* debug = std::getenv("SAFEARCHIVE_DEBUG");
  return debug && *debug && std::strcmp(debug, "0") != 0;
}

int g_verbose = -1;  // -1: not decided yet, see Verbose()

// The outermost user-facing text; an error with internal layers only shows
// its outermost text code instead.
const Error::Layer* Headline(const std::vector<Error::Layer>& layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    if (!it->text.empty()) return &*it;
  return layers.empty() ? nullptr : &layers.back();
}
}  // namespace

void SetVerbose(bool verbose) { g_verbose = verbose ? 1 : 0; }

bool Verbose() {
  if (g_verbose < 0) g_verbose = VerboseFromEnvironment() ? 1 : 0;
  return g_verbose == 1;
}

void PrintError(const Error& e) {
  const auto& layers = e.GetLayers();
  const bool verbose = Verbose();
  std::string out = "safearchive: ";
  const Error::Layer* headline = Headline(layers);
  if (!headline) {
    out += Say(Msg::Id::ToolUnknownError) + "\n";
    std::fputs(out.c_str(), stderr);
    return;
  }
  out += (!headline->text.empty() ? Shown(headline->text)
                                   : DiskNames::Printable(headline->textCode, false)) +
         "\n";
  bool hidden = false;
  std::string list;
  size_t listed = 0;
  bool onlyHeadline = true;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (!verbose && IsInternal(*it)) {
      hidden = true;
      continue;
    }
    // A layer that only puts a subject in front of the next one's text, or
    // repeats it word for word under another code, says nothing the headline
    // and the next one do not.
    if (!verbose && !it->text.empty()) {
      auto below = it + 1;
      while (below != layers.rend() && below->text.empty()) ++below;
      if (below != layers.rend()) {
        const std::u16string& outer = it->text.str();
        const std::u16string inner = u": " + below->text.str();
        if (outer == below->text.str()) continue;
        if (outer.size() > inner.size() &&
            outer.compare(outer.size() - inner.size(), inner.size(), inner) == 0)
          continue;
      }
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08" PRIX32, it->code);
    list += std::string("  ") + code;
    if (!it->moduleTag.empty()) list += " [" + it->moduleTag + "]";
    if (!it->textCode.empty()) list += " " + DiskNames::Printable(it->textCode, false);
    if (!it->text.empty()) list += " " + Shown(it->text);
    list += "\n";
    ++listed;
    onlyHeadline = onlyHeadline && &*it == headline && it->code == ErrorCode::Internal;
  }
  // The headline alone under the generic code: its line would say the same
  // words again with a number that tells nothing more.
  if (verbose || listed != 1 || !onlyHeadline) out += list;
  if (hidden) out += "  " + Say(Msg::Id::ToolVerboseHint) + "\n";
  std::fputs(out.c_str(), stderr);
}

void AddSubject(Error& e, const std::string& subject) {
  if (e.HasCode(ErrorCode::Cancelled) || subject.empty()) return;
  const Error::Layer* headline = Headline(e.GetLayers());
  if (!headline) return;
  const std::string text = !headline->text.empty() ? DiskNames::ToDisk(headline->text.str())
                                                   : headline->textCode;
  if (text.find(subject) != std::string::npos) return;
  e.AddLayer(headline->code, DiskNames::FromDisk(subject + ": " + text));
}

int ExitCodeFor(const Error& e) {
  if (e.HasCode(ErrorCode::Cancelled)) return Cli::ExitCancelled;
  if (e.HasCode(ErrorCode::AuthenticationFailed)) return Cli::ExitAuthFailed;
  return Cli::ExitError;
}

std::string Say(Msg::Id id, std::initializer_list<Msg::Arg> args) {
  return DiskNames::ToDisk(Msg::Text(id, args).str());
}

Msg::Arg Arg(const std::string& bytes) { return Msg::Arg(DiskNames::FromDisk(bytes)); }

void Note(const std::string& text) {
  std::fprintf(stderr, "safearchive: %s\n", DiskNames::Printable(text, false).c_str());
}

std::string JsonString(std::u16string_view s) {
  std::string out = "\"";
  auto escape = [&out](unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    switch (c) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      out += DiskNames::ToDisk(s.substr(i, 2));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      escape(c);  // a lone surrogate stays what it is, in the only form JSON has
    } else {
      out += BaseString(std::u16string(1, c)).ToUtf8();
    }
  }
  return out + "\"";
}

std::string ForStdout(const std::string& bytes) {
  return isatty(STDOUT_FILENO) == 1 ? DiskNames::Printable(bytes, false) : bytes;
}

std::string JsonString(const std::string& bytes) {
  return JsonString(DiskNames::FromDisk(bytes).str());
}

std::string FormatTime(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string HexOf(const uint8_t* data, size_t size) { return Bytes::Hex(data, size); }

Progress::Progress(std::string label, uint64_t total, std::function<uint64_t()> done)
    : label_(std::move(label)), total_(total), done_(std::move(done)) {
  if (isatty(STDERR_FILENO) == 1) thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::Run() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::unique_lock lock(mutex_);
  if (wake_.wait_for(lock, seconds(1), [this] { return stop_; })) return;
  do {
    const uint64_t done = done_();
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed / (1 << 20) : 0;
    char line[64];
    if (total_ > 0) {
      const unsigned percent = static_cast<unsigned>(done >= total_ ? 100 : done * 100 / total_);
      std::snprintf(line, sizeof line, "  %3u%%  %.1f MiB/s", percent, rate);
    } else {
      std::snprintf(line, sizeof line, "  %.1f MiB  %.1f MiB/s",
                    static_cast<double>(done) / (1 << 20), rate);
    }
    std::fprintf(stderr, "\r\033[K%s%s", label_.c_str(), line);
    std::fflush(stderr);
    shown_ = true;
  } while (!wake_.wait_for(lock, milliseconds(250), [this] { return stop_; }));
}

}  // namespace Tool

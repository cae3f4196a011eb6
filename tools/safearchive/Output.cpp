#include "tools/safearchive/Output.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "durev/Error.h"
#include "tools/safearchive/Cli.h"

namespace Tool {

void PrintError(const Error& e) {
  const auto& layers = e.GetLayers();
  std::string out = "safearchive: ";
  if (layers.empty()) {
    out += "error\n";
  } else {
    // The outermost layer with a text says best what went wrong.
    std::string headline;
    for (auto it = layers.rbegin(); it != layers.rend() && headline.empty(); ++it)
      headline = !it->text.empty() ? it->text.ToUtf8() : it->textCode;
    out += headline + "\n";
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08" PRIX32, it->code);
      out += std::string("  ") + code;
      if (!it->moduleTag.empty()) out += " [" + it->moduleTag + "]";
      if (!it->textCode.empty()) out += " " + it->textCode;
      if (!it->text.empty()) out += " " + it->text.ToUtf8();
      out += "\n";
    }
  }
  std::fputs(out.c_str(), stderr);
}

int ExitCodeFor(const Error& e) {
  if (e.HasCode(ErrorCode::Cancelled)) return Cli::ExitCancelled;
  if (e.HasCode(ErrorCode::AuthenticationFailed)) return Cli::ExitAuthFailed;
  return Cli::ExitError;
}

void Note(const std::string& text) { std::fprintf(stderr, "safearchive: %s\n", text.c_str()); }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FormatTime(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string HexOf(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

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

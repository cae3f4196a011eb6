// Logs: the system log (syslog, i.e. the journal, under a source name), a
// text file, and the process's standard output. All three are System::Log and
// are made by a System::LogFactory; code that has no log at hand writes to the
// per-thread default log ("CID_System::Log_Default").
#pragma once
#include <cstdint>
#include <string>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"

class Error;

namespace System {

enum Severity : uint32_t { Information = 0, Warning = 1, ErrorSeverity = 2 };

inline constexpr char16_t kSystemLogFactoryClsid[] = u"CID_System::SystemLogFactory";
inline constexpr char16_t kFileLogFactoryClsid[] = u"CID_System::FileLogFactory";
inline constexpr char16_t kStandardOutputLogFactoryClsid[] = u"CID_System::StandardOutputLogFactory";
inline constexpr char16_t kLogDefaultClsid[] = u"CID_System::Log_Default";

struct Log : BaseFace {
  static constexpr const char16_t IID[] = u"IID_System::Log";
  using Base = BaseFace;
  // Writes one entry; returns 0 when it went out, else an errno value. A log
  // that cannot be written never raises: logging must not stop the caller
  // (a file log whose file cannot be opened or written answers EIO, or the
  // errno its file gave).
  virtual int Write(const BaseString& text, uint32_t severity) = 0;
  // Writes text followed by one row per layer of error, innermost first:
  // "%16s|%s\n" of the layer's text code and its description.
  virtual int WriteError(const BaseString& text, const Error& error, uint32_t severity) = 0;

  // The log of the calling thread, made on first use.
  struct Default : BaseFace {
    static constexpr const char16_t IID[] = u"IID_System::Log::Default";
    using Base = BaseFace;
    virtual FacePtr<Log> GetLog() = 0;
  };
};

struct LogFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_System::LogFactory";
  using Base = BaseFace;
  // name: the source name (system log) or the file's path (file log); the
  // standard output log ignores it.
  virtual FacePtr<Log> CreateLog(const BaseString& name) = 0;
};

// The label of a severity in the user-interface language ("Information",
// "Warning", "Error"); other values get the error label.
BaseString SeverityLabel(uint32_t severity);
// The text WriteError writes: text, then the rows of error's layers.
BaseString FormatErrorRows(const BaseString& text, const Error& error);

}  // namespace System

// The three logs and their factories:
//   "CID_System::SystemLogFactory"          syslog(3) under the source name
//   "CID_System::FileLogFactory"            lines appended to a text file
//   "CID_System::StandardOutputLogFactory"  lines on standard output
// No log raises from Write: an entry that cannot be written is lost, and the
// caller learns it only from the returned errno.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <string>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "durev/SelfFactory.h"
#include "messages/Msg.h"
#include "system/Log.h"
#include "system/StandardIo.h"

namespace System {

BaseString SeverityLabel(uint32_t severity) {
  switch (severity) {
    case Information:
      return Msg::Text(Msg::Id::LogSeverityInformation);
    case Warning:
      return Msg::Text(Msg::Id::LogSeverityWarning);
    default:
      return Msg::Text(Msg::Id::LogSeverityError);
  }
}

BaseString FormatErrorRows(const BaseString& text, const Error& error) {
  std::u16string rows = text.str();
  const auto& layers = error.GetLayers();
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::u16string code = BaseString::FromUtf8(error.GetTextCode(i)).str();
    // The width is a minimum: a longer text code is written whole.
    if (code.size() < 16) rows.append(16 - code.size(), u' ');
    rows += code + u"|" + error.GetDescription(i).str() + u"\n";
  }
  return rows;
}

namespace {

// "%s: %s\n" of the severity label and the text.
BaseString Line(const BaseString& text, uint32_t severity) {
  return SeverityLabel(severity).str() + u": " + text.str() + u"\n";
}

// WriteError in terms of Write, for every log.
template <class Derived>
class LogBase : public Object::Impl<Derived, Log> {
 public:
  int WriteError(const BaseString& text, const Error& error, uint32_t severity) override {
    return this->Write(FormatErrorRows(text, error), severity);
  }
};

// Entries go to the journal with the source name as SYSLOG_IDENTIFIER, so
// each log carries its own name whatever the process gave openlog(3); where
// no journal listens, syslog(3) takes them (under the process's identity).
class EventLog final : public LogBase<EventLog> {
 public:
  explicit EventLog(const BaseString& source) : ident_(source.ToUtf8()) {}
  int Write(const BaseString& text, uint32_t severity) override {
    const int priority = severity == Information ? LOG_INFO
                         : severity == Warning   ? LOG_WARNING
                                                 : LOG_ERR;
    const std::string message = text.ToUtf8();
    const int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority,
                                   "SYSLOG_IDENTIFIER=%s", ident_.c_str(), nullptr);
    if (rc >= 0) return 0;
    syslog(LOG_MAKEPRI(LOG_USER, priority), "%s", message.c_str());
    return 0;
  }

 private:
  std::string ident_;
};

// The file is opened for appending by open(2) itself rather than through the
// path factory: a writer there holds the file's one writer slot, and every
// thread's default log (and every process of the user) appends to the same
// file. Each entry is one write(2) of one line, so lines from several
// writers never interleave.
class FileLog final : public LogBase<FileLog> {
 public:
  explicit FileLog(const BaseString& path) {
    // A link at the log's path is not followed: the entries would land in
    // whatever file it names.
    fd_ = ::open(DiskNames::ToDisk(path.str()).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0600);
    openErrno_ = fd_ < 0 ? errno : 0;
  }
  ~FileLog() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int Write(const BaseString& text, uint32_t severity) override {
    if (fd_ < 0) return openErrno_;
    const std::string line = Line(text, severity).ToUtf8();
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return size_t(n) == line.size() ? 0 : EIO;
  }

 private:
  int fd_ = -1;
  int openErrno_ = 0;
};

class StandardOutputLog final : public LogBase<StandardOutputLog> {
 public:
  explicit StandardOutputLog(FacePtr<StandardIo> io) : io_(std::move(io)) {}
  int Write(const BaseString& text, uint32_t severity) override {
    try {
      io_->WriteText(StandardIo::Output, Line(text, severity));
    } catch (const Error&) {
      return EIO;
    }
    return 0;
  }

 private:
  FacePtr<StandardIo> io_;
};

class EventLogFactory final : public Object::SelfFactory<EventLogFactory, LogFactory> {
 public:
  static constexpr const char16_t* kClassId = kSystemLogFactoryClsid;
  FacePtr<Log> CreateLog(const BaseString& name) override { return MakeObject<EventLog>(name); }
};

class FileLogFactory final : public Object::SelfFactory<FileLogFactory, LogFactory> {
 public:
  static constexpr const char16_t* kClassId = kFileLogFactoryClsid;
  FacePtr<Log> CreateLog(const BaseString& name) override { return MakeObject<FileLog>(name); }
};

class StandardOutputLogFactory final
    : public Object::SelfFactory<StandardOutputLogFactory, LogFactory> {
 public:
  static constexpr const char16_t* kClassId = kStandardOutputLogFactoryClsid;
  FacePtr<Log> CreateLog(const BaseString&) override {
    auto io = Object::Create<StandardIo>(kStandardIoClsid);
    if (!io) throw Error::Internal("log", ErrorCode::Internal, "Cast<%s>", "IID_System::StandardIo");
    return MakeObject<StandardOutputLog>(std::move(io));
  }
};

Module::FactoryRegistration g_eventLog{EventLogFactory::Instance()};
Module::FactoryRegistration g_fileLog{FileLogFactory::Instance()};
Module::FactoryRegistration g_stdoutLog{StandardOutputLogFactory::Instance()};

}  // namespace
}  // namespace System

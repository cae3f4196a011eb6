// "CID_System::Log_Default": the calling thread's log, kept in its context
// under "TID_System::LogDefault" and made on first use: the standard output
// log when the process has a usable standard output, else a file log named
// after this module's own file with ".log" appended.
#include <dlfcn.h>

#include <string>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "system/Log.h"
#include "system/StandardIo.h"

namespace System {
namespace {

constexpr char16_t kSlot[] = u"TID_System::LogDefault";

// The full file name of the binary this code is linked into.
std::string OwnFileName() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFileName), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

FacePtr<Log> MakeDefaultLog() {
  if (auto io = Object::Create<StandardIo>(kStandardIoClsid); io && io->IsUsable(StandardIo::Output)) {
    if (auto factory = Object::Create<LogFactory>(kStandardOutputLogFactoryClsid)) {
      return factory->CreateLog({});
    }
  }
  auto factory = Object::Create<LogFactory>(kFileLogFactoryClsid);
  if (!factory) throw Error::Internal("log", ErrorCode::Internal, "Cast<%s>", "IID_System::LogFactory");
  return factory->CreateLog(BaseString::FromUtf8(OwnFileName() + ".log"));
}

class LogDefaultImpl final : public Object::Impl<LogDefaultImpl, Log::Default> {
 public:
  FacePtr<Log> GetLog() override {
    auto thread = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
    if (!thread) return MakeDefaultLog();
    const Value kept = thread->GetContext(kSlot);
    if (kept.GetType() == Value::Interface) {
      if (auto log = kept.GetInterface().Cast<Log>()) return log;
    }
    FacePtr<Log> log = MakeDefaultLog();
    thread->SetContext(kSlot, Value(Object::AsBase(log)));
    return log;
  }
};

Module::FactoryRegistration g_logDefault{
    {kLogDefaultClsid, &Object::CreatorOf<LogDefaultImpl>}};

}  // namespace
}  // namespace System

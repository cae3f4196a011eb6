#include "safearchive/UserDataHolderZMImpl.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "durev/Value.h"
#include "messages/Msg.h"
#include "remote/Remote.h"

namespace Tolmarine {
namespace {

// The card and properties the record lives in.
constexpr char kCardName[] = "TL1";
constexpr int32_t kCardApp = 1001;
constexpr int32_t kCardByName = 1;
constexpr int32_t kIdentityCurrentUser = 1;
constexpr int32_t kOpVerify = 2;
constexpr int32_t kTypeString = -20;
constexpr int32_t kTypeBinary = 10;
constexpr int32_t kPropName = 103;
constexpr int32_t kPropData = 2002;

// Statuses that mean "no user check": refused, cancelled, not possible. They
// make the operations answer false or empty rather than raise.
constexpr int16_t kRefused = -6;
constexpr int16_t kCancelled = -9;
constexpr int16_t kNotVerified = -19;
constexpr int16_t kAlreadyStarted = -3;

bool Refused(int16_t status) { return status == kRefused || status == kCancelled; }
bool NoCheck(int16_t status) { return Refused(status) || status == kNotVerified; }

// Any other failure of the library: its status, sign-extended, as the code.
void Check(int16_t status) {
  if (status >= 0) return;
  throw Error::Internal(kZembrolModuleTag, static_cast<uint32_t>(static_cast<int32_t>(status)),
                        "Zembrol error");
}

// What one operation took from the library, given back on every way out:
// card, identity, then the memory the library handed out.
class Session {
 public:
  explicit Session(const ZembrolLibrary& zm) : zm_(zm) {}
  ~Session() {
    if (card) zm_.CardRelease(card);
    if (identity) zm_.IdRelease(identity);
    if (value) zm_.Free(value);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Started library, the user's identity, then the user check, its
  // questions routed to callersPrompt when there is one. False when the
  // check was refused, cancelled or cannot be made.
  bool Begin(const PassphraseRoute::Source& callersPrompt) {
    const int16_t started = zm_.Init(ZM_INTERFACE_VERSION);
    if (started != kAlreadyStarted) Check(started);
    Check(zm_.GetIdentity(&identity, kIdentityCurrentUser, &value));
    int16_t checked = 0;
    {
      std::optional<PassphraseRoute> route;
      if (callersPrompt) route.emplace(zm_, callersPrompt);
      checked = zm_.Execute(kOpVerify, 0, 0);
    }
    if (NoCheck(checked)) return false;
    Check(checked);
    return true;
  }

  void* identity = nullptr;
  void* value = nullptr;
  void* card = nullptr;

 private:
  const ZembrolLibrary& zm_;
};

// Runs one operation; an Error leaving it gets the storage layer on top, with
// the code of its outermost layer.
template <class F>
auto WithStorageLayer(F&& operation) {
  try {
    return operation();
  } catch (Error& e) {
    e.AddLayer(e.GetCode(), Msg::Text(Msg::Id::HolderCannotOpenKeyStorage));
    throw;
  }
}

Module::FactoryRegistration g_userDataHolderFactory{
    {kUserDataHolderZMClsid, &Object::CreatorOf<UserDataHolderZMImpl>},
};

// The one route of the process at a time. Recursive: a call-back that this
// thread serves while its route waits for the caller's answer may reach a
// holder again; its calls into the library are then refused (ZM_E_INVALID)
// rather than left waiting for the library's lock this thread holds.
std::recursive_mutex& RouteTurn() {
  static std::recursive_mutex turn;
  return turn;
}

}  // namespace

struct PassphraseRoute::Context {
  std::thread::id thread;
  Source source;
  bool asked = false;  // the source was asked for the prompt
  FacePtr<Gui::PassphrasePrompt> prompt;
};

PassphraseRoute::Source PassphraseRoute::CallersPrompt() {
  FacePtr<Mt::CurrentThread> thread =
      Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
  if (!thread || thread->GetContext(Object::Remote::kChannelManagerContext).IsEmpty()) return {};
  return [] {
    return Object::CreateObjectByName(Object::Remote::kClient, Gui::kPassphrasePromptClsid,
                                      Gui::PassphrasePrompt::IID,
                                      BaseString(u"(") + BaseString(Object::Remote::kProtocolBack) +
                                          BaseString(u"|)") +
                                          BaseString(Gui::kPassphrasePromptClsid))
        .Cast<Gui::PassphrasePrompt>();
  };
}

PassphraseRoute::PassphraseRoute(const ZembrolLibrary& zm, Source source)
    : zm_(zm), turn_(RouteTurn()) {
  if (zm_.SetPrompt == nullptr || !source) return;
  context_ = std::make_unique<Context>();
  context_->thread = std::this_thread::get_id();
  context_->source = std::move(source);
  installed_ = zm_.SetPrompt(&PassphraseRoute::Question, context_.get()) == ZM_OK;
}

PassphraseRoute::~PassphraseRoute() {
  // Under the library's lock: no question of this route is still being asked
  // once it has returned.
  if (installed_) zm_.SetPrompt(nullptr, nullptr);
}

int32_t PassphraseRoute::Question(void* context, const char* prompt, void* answer,
                                  uint32_t answerSize, uint32_t* answerLength) noexcept {
  auto* route = static_cast<Context*>(context);
  if (route == nullptr || prompt == nullptr || answerLength == nullptr ||
      std::this_thread::get_id() != route->thread) {
    return ZM_PROMPT_NOT_HANDLED;
  }
  try {
    if (!route->asked) {
      route->asked = true;
      try {
        route->prompt = route->source();
      } catch (const Error&) {
        route->prompt.Reset();
      }
    }
    if (!route->prompt) return ZM_PROMPT_NOT_HANDLED;
    Gui::SecretText typed;
    const uint32_t status = route->prompt->Ask(BaseString::FromUtf8(prompt), typed);
    if (status == Gui::PromptStatus::NotHandled) return ZM_PROMPT_NOT_HANDLED;
    if (status != Gui::PromptStatus::Answered) return ZM_PROMPT_CANCELLED;
    const size_t length = typed.ToBytes(nullptr, 0);
    if (length > answerSize) {
      *answerLength = static_cast<uint32_t>(
          std::min<size_t>(length, std::numeric_limits<uint32_t>::max()));
      return ZM_PROMPT_ANSWERED;
    }
    *answerLength = static_cast<uint32_t>(typed.ToBytes(answer, answerSize));
    return ZM_PROMPT_ANSWERED;
  } catch (...) {
    // The caller went away, the thread was interrupted, or the reply made
    // no sense: the question was not answered.
    return ZM_PROMPT_CANCELLED;
  }
}

UserDataHolderZMImpl::UserDataHolderZMImpl()
    : UserDataHolderZMImpl(ZembrolLibrary::DefaultCandidates()) {}

UserDataHolderZMImpl::UserDataHolderZMImpl(const std::vector<std::string>& candidates)
    : UserDataHolderZMImpl(candidates, PassphraseRoute::Source()) {}

UserDataHolderZMImpl::UserDataHolderZMImpl(const std::vector<std::string>& candidates,
                                           PassphraseRoute::Source callersPrompt)
    : zm_(ZembrolLibrary::Load(candidates)), callersPrompt_(std::move(callersPrompt)) {}

PassphraseRoute::Source UserDataHolderZMImpl::CallersPrompt() const {
  return callersPrompt_ ? callersPrompt_ : PassphraseRoute::CallersPrompt();
}

bool UserDataHolderZMImpl::StoreUserData(const Binary& record) {
  return WithStorageLayer([&] {
    Session s(*zm_);
    if (!s.Begin(CallersPrompt())) return false;
    if (zm_->IdGetCard(s.identity, kCardName, kCardApp, kCardByName, &s.card) < 0) {
      s.card = nullptr;
      Check(zm_->IdCreateCard(s.identity, kCardName, kCardApp, &s.card));
    }
    Check(zm_->CardSetProperty(s.card, kTypeString, kPropName, kCardName, -1));
    const int16_t stored = zm_->CardSetProperty(s.card, kTypeBinary, kPropData, record.GetData(),
                                                static_cast<int32_t>(record.GetSize()));
    if (stored == kNotVerified) {
      // The check lapsed between the two writes: a card without its record
      // would read as a record of nothing.
      zm_->CardDelete(s.card);
      return false;
    }
    if (Refused(stored)) return false;
    Check(stored);
    return true;
  });
}

Binary UserDataHolderZMImpl::LoadUserData() {
  return WithStorageLayer([&] {
    Session s(*zm_);
    if (!s.Begin(CallersPrompt())) return Binary();
    Check(zm_->IdGetCard(s.identity, kCardName, kCardApp, kCardByName, &s.card));
    uint32_t length = 0;
    const int16_t sized = zm_->CardGetProperty(s.card, kPropData, nullptr, 0, &length);
    if (Refused(sized)) return Binary();
    Check(sized);
    Binary record(length);
    Check(zm_->CardGetProperty(s.card, kPropData, record.GetWritableData(), length, &length));
    record.SetSize(length);
    return record;
  });
}

}  // namespace Tolmarine

// Tolmarine::UserDataHolderZMImpl: the user's key record kept as property 2002
// of the card "TL1" (application 1001) in the identity store of libzembrol.
// Every call goes through the store's user check first; the library keeps a
// passed check for the life of the process, so only the first call asks.
//
// When the calling thread serves a request of another process (a per-user
// service, which reaches no user), the check asks that process instead: for
// the time of the check, the questions of this thread go to the caller's
// "CID_Gui::PassphrasePrompt" (PassphraseRoute below), and only when none can
// be made there, or it cannot ask either, to the store's usual sources.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "durev/Impl.h"
#include "gui/PassphrasePrompt.h"
#include "safearchive/UserDataHolder.h"
#include "safearchive/ZembrolLibrary.h"

namespace Tolmarine {

// For its lifetime (one user check), routes the identity store's questions
// asked on the thread that made it to a Gui::PassphrasePrompt, through
// ZM_SetPrompt. The questions of other threads are not routed: they go to the
// store's usual sources. One route at a time in the process (the library has
// one prompt): another waits until this one has ended. Does nothing when the
// library lacks ZM_SetPrompt.
class PassphraseRoute {
 public:
  // Gives the prompt to ask; called at the route's first question, on its
  // thread. Null, or an Error, leaves the questions to the usual sources.
  using Source = std::function<FacePtr<Gui::PassphrasePrompt>()>;

  // The prompt of the process whose request the calling thread serves (one
  // step back up the chain of callers, "(Object::Remote::PROTOCOL_BACK|)");
  // an empty Source when the thread serves no other process.
  static Source CallersPrompt();

  // A prompt's answers: Answered hands the answer on (its bytes, see
  // Gui::SecretText), Cancelled cancels the question, NotHandled, and an
  // Error of the source, leave it to the usual sources; an Error of Ask
  // cancels it.
  PassphraseRoute(const ZembrolLibrary& zm, Source source);
  ~PassphraseRoute();
  PassphraseRoute(const PassphraseRoute&) = delete;
  PassphraseRoute& operator=(const PassphraseRoute&) = delete;

 private:
  struct Context;
  static int32_t Question(void* context, const char* prompt, void* answer, uint32_t answerSize,
                          uint32_t* answerLength) noexcept;

  const ZembrolLibrary& zm_;
  std::unique_lock<std::recursive_mutex> turn_;
  std::unique_ptr<Context> context_;
  bool installed_ = false;
};

class UserDataHolderZMImpl final : public Object::Impl<UserDataHolderZMImpl, UserDataHolder> {
 public:
  // Loads the library from ZembrolLibrary::DefaultCandidates(); Error
  // "Failed to load Zembrol.dll" when there is no complete one.
  UserDataHolderZMImpl();
  // Same from the given paths (tests point it at a library of their choice).
  explicit UserDataHolderZMImpl(const std::vector<std::string>& candidates);
  // Same, with every check routed to callersPrompt as though the thread
  // served another process (tests).
  UserDataHolderZMImpl(const std::vector<std::string>& candidates,
                       PassphraseRoute::Source callersPrompt);

  bool StoreUserData(const Binary& record) override;
  Binary LoadUserData() override;

 private:
  // Where this thread's check asks first: the given source, else the caller's.
  PassphraseRoute::Source CallersPrompt() const;

  const std::shared_ptr<const ZembrolLibrary> zm_;
  const PassphraseRoute::Source callersPrompt_;
};

}  // namespace Tolmarine

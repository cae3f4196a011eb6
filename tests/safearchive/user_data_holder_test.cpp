// The user key record in the identity store, through the holder and the real
// libzembrol the project builds; answers come on a descriptor as a script
// gives them.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "durev/Error.h"
#include "durev/Object.h"
#include "gui/PassphrasePrompt.h"
#include "safearchive/UserDataHolder.h"
#include "safearchive/UserDataHolderZMImpl.h"
#include "safearchive/ZembrolLibrary.h"
#include "tests/support/PassphraseAnswers.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "vendor/zembrol/zembrol.h"

namespace {

using Tolmarine::PassphraseRoute;
using Tolmarine::UserDataHolder;
using Tolmarine::UserDataHolderZMImpl;
using TestSupport::PassphraseAnswers;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// This is the complete library that the build puts under lib/orrindale. Every holder made with
// Holder() gets this path as its only candidate.
const std::string kLibrary = std::string(SA_BINARY_DIR) + "/lib/orrindale/libzembrol.so";

// u32 LE length, public key, u32 LE length, private key.
Binary Record(const std::string& publicKey, const std::string& privateKey) {
  // For example, Record("p", "q") gives ten bytes: 01 00 00 00 'p' 01 00 00 00 'q'. A length of
  // 300 is written as 2C 01 00 00, lowest byte first.
  Binary record;
  for (const std::string* part : {&publicKey, &privateKey}) {
    const uint32_t n = static_cast<uint32_t>(part->size());
    const uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    record.Append(length, 4);
    record.Append(part->data(), n);
  }
  return record;
}

// The whole file is read in binary mode, so embedded zero bytes are kept. A file that is missing
// gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UserDataHolderZM : public ::testing::Test {
 protected:
  // Forget runs in both SetUp and TearDown, so each test starts with no check passed, whatever the
  // previous test left behind.
  void SetUp() override {
    // The holder loads the same library; this handle reaches its state. Kept
    // loaded, as the holder keeps it: its state lives as long as the process.
    library_ = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr) << dlerror();
    init_ = reinterpret_cast<ZM_Init_t>(dlsym(library_, "ZM_Init"));
    execute_ = reinterpret_cast<ZM_Execute_t>(dlsym(library_, "ZM_Execute"));
    ASSERT_TRUE(init_ && execute_);
    // ZM_Init is called before any ZM_Execute, and the interface version is passed to it.
    init_(ZM_INTERFACE_VERSION);
    Forget();
  }
  void TearDown() override {
    Forget();
    dlclose(library_);
  }
  // The next user check asks again.
  void Forget() { ASSERT_EQ(execute_(ZM_OP_FORGET, 0, 0), ZM_OK); }
  // Each call makes a new holder. This lets a test show that the stored state lives in the library
  // and the file, not in one holder object.
  FacePtr<UserDataHolder> Holder() {
    return Object::MakeObject<UserDataHolderZMImpl>(std::vector<std::string>{kLibrary});
  }

  // dir_ is declared before the ScopedEnv members because dataHome_ is built from it. Members are
  // constructed in the order they are declared.
  TempDir dir_{"zm-holder"};
  ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  ScopedEnv cost_{"ZEMBROL_SCRYPT_N", "1024"};
  // The askpass and descriptor variables are blanked so that only the descriptor a test sets up
  // through PassphraseAnswers can answer.
  ScopedEnv noAskpass_{"SAFEARCHIVE_ASKPASS", ""};
  ScopedEnv noFd_{"SAFEARCHIVE_PASSPHRASE_FD", ""};
  // LC_ALL=C keeps the English message texts that the tests compare against.
  ScopedEnv english_{"LC_ALL", "C"};
  void* library_ = nullptr;
  ZM_Init_t init_ = nullptr;
  ZM_Execute_t execute_ = nullptr;
};

TEST_F(UserDataHolderZM, StoreCreatesTheCardThenReplacesItAndLoadReturnsTheLatest) {
  const Binary first = Record("first public key", "first private key material");
  // The private key holds an embedded zero, and the length of 14 keeps it, so the record must
  // survive with the bytes after that zero.
  const Binary second = Record("second public key", std::string("second\0private", 14));
  auto holder = Holder();
  {
    // The answers object lives only in this block, so the Load and Store that follow can pass only
    // because the check has already passed.
    PassphraseAnswers answers("store pass\nstore pass\n");  // first use: asked twice
    EXPECT_TRUE(holder->StoreUserData(first));
  }
  // The check passed in this process: nothing more is asked.
  EXPECT_EQ(holder->LoadUserData(), first);
  EXPECT_TRUE(holder->StoreUserData(second));
  EXPECT_EQ(holder->LoadUserData(), second);

  // From the file, under a new check, through another holder.
  Forget();
  PassphraseAnswers answers("store pass\n");
  EXPECT_EQ(Holder()->LoadUserData(), second);
  // Neither the text of the private keys nor the passphrase may appear as plain bytes anywhere in
  // the stored file.
  const std::string file = ReadFile(dir_ / "data/orrindale/cards.store");
  EXPECT_EQ(file.find("private"), std::string::npos);
  EXPECT_EQ(file.find("store pass"), std::string::npos);
}

TEST_F(UserDataHolderZM, NoUserCheckMeansFalseOrEmpty) {
  auto holder = Holder();
  {
    PassphraseAnswers answers("right\nright\n");
    ASSERT_TRUE(holder->StoreUserData(Record("p", "q")));
  }
  struct Case {
    const char* what;
    std::function<void()> ask;
  };
  // Both pointers live outside the cases, so one case's descriptor or variable override does not
  // reach into the next case.
  std::unique_ptr<PassphraseAnswers> answers;
  std::unique_ptr<ScopedEnv> fd;
  const std::vector<Case> cases = {
      {"wrong passphrase", [&] { answers = std::make_unique<PassphraseAnswers>("wrong\n"); }},
      {"empty answer", [&] { answers = std::make_unique<PassphraseAnswers>("\n"); }},
      {"end of input", [&] { answers = std::make_unique<PassphraseAnswers>(""); }},
      {"nothing to ask", [&] {
         answers.reset();
         fd = std::make_unique<ScopedEnv>("SAFEARCHIVE_PASSPHRASE_FD", "not a descriptor");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    // ask() runs again before the Load so that the Load gets its own fresh input. A descriptor
    // already read to its end would prove nothing.
    c.ask();
    EXPECT_FALSE(holder->StoreUserData(Record("other", "record")));
    c.ask();
    EXPECT_TRUE(holder->LoadUserData().IsEmpty());
    // This resets the variable override after the "nothing to ask" case. The reset does nothing
    // for the other cases.
    fd.reset();
  }
  // The refused store changed nothing.
  Forget();
  answers = std::make_unique<PassphraseAnswers>("right\n");
  EXPECT_EQ(holder->LoadUserData(), Record("p", "q"));
}

TEST_F(UserDataHolderZM, LoadWithoutACardRaisesTheStorageLayerOverTheStatus) {
  {
    // A store without the card: the library's own first use.
    PassphraseAnswers answers("pass\npass\n");
    // ZM_OP_VERIFY is called directly, so the store and the passphrase exist but no card has been
    // written yet.
    ASSERT_EQ(execute_(ZM_OP_VERIFY, 0, 0), ZM_OK);
  }
  // The outer message is checked in two locales, so the top layer must follow LC_ALL at the moment
  // the error is raised.
  for (const char* language : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(language);
    ScopedEnv locale("LC_ALL", language);
    try {
      Holder()->LoadUserData();
      FAIL() << "no error";
    } catch (const Error& e) {
      // The inner layer keeps the library's own code and tag, and the outer layer adds text.
      // GetCode reports the inner code.
      ASSERT_EQ(e.GetLayerCount(), 2u) << e.what();
      const Error::Layer& inner = e.GetLayers()[0];
      EXPECT_EQ(inner.code, 0xFFFFFFFEu);
      EXPECT_EQ(inner.textCode, "Zembrol error");
      EXPECT_EQ(inner.moduleTag, "authzm");
      EXPECT_EQ(e.GetCode(), 0xFFFFFFFEu);
      EXPECT_EQ(e.GetLayers()[1].text.ToUtf8(),
                std::string(language) == "C"
                    ? "Cannot open Mirrowen key storage."
                    : "Der Mirrowen-Schlüsselspeicher kann nicht geöffnet werden.");
    }
  }
}

TEST_F(UserDataHolderZM, AStoreFailureOtherThanTheCheckRaises) {
  auto holder = Holder();
  {
    PassphraseAnswers answers("pass\npass\n");
    ASSERT_TRUE(holder->StoreUserData(Record("p", "q")));
  }
  // A record past what the store takes for one value.
  const Binary huge = Binary((1u << 20) + 1);
  try {
    holder->StoreUserData(huge);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetLayers().front().code, static_cast<uint32_t>(ZM_E_TOO_LARGE));
    EXPECT_EQ(e.GetLayers().back().text.ToUtf8(), "Cannot open Mirrowen key storage.");
  }
  // The refused store left the earlier record in place.
  EXPECT_EQ(holder->LoadUserData(), Record("p", "q"));
}

TEST_F(UserDataHolderZM, WithoutACompleteLibraryTheHolderCannotBeMade) {
  const std::string partial = std::string(SA_BINARY_DIR) + "/lib/zembrol-without-free/libzembrol.so";
  // The first list names a file that does not exist. The second lists a partial library ahead of
  // the complete one. Both fail, so a candidate that is found but incomplete ends the lookup and
  // does not fall through to kLibrary.
  for (const std::vector<std::string>& candidates :
       {std::vector<std::string>{dir_ / "empty/libzembrol.so"},
        std::vector<std::string>{partial, kLibrary}}) {
    SCOPED_TRACE(candidates.front());
    try {
      Object::MakeObject<UserDataHolderZMImpl>(candidates);
      FAIL() << "made";
    } catch (const Error& e) {
      ASSERT_EQ(e.GetLayerCount(), 1u);
      EXPECT_EQ(e.GetCode(), 0xE7210001u);
      EXPECT_EQ(e.GetTextCode(0), "Failed to load Zembrol.dll");
      EXPECT_EQ(e.GetLayers()[0].moduleTag, "authzm");
    }
  }
}

TEST_F(UserDataHolderZM, TheLookupTriesOwnFolderThenLibPathsThenTheBareName) {
  ScopedEnv configDirs("XDG_CONFIG_DIRS", dir_ / "xdg");
  std::filesystem::create_directories(dir_ / "xdg/tolmarine");
  // This program is the binary the holder's code is linked into.
  const std::string own = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  struct Case {
    const char* settings;
    std::vector<std::string> candidates;
  };
  // In every case, each LibPaths folder gets "orrindale/libzembrol.so" appended, and a trailing
  // slash does not double the separator. The value may be a named entry or the "@" entry of a
  // LibPaths subkey. A relative folder is dropped. The bare name always comes last.
  const std::vector<Case> cases = {
      {"", {own + "/orrindale/libzembrol.so", own + "/../orrindale/libzembrol.so", "libzembrol.so"}},
      {"[SOFTWARE\\Tolmarine]\nLibPaths=/opt/t/lib\n",
       {own + "/orrindale/libzembrol.so", own + "/../orrindale/libzembrol.so",
        "/opt/t/lib/orrindale/libzembrol.so", "libzembrol.so"}},
      {"[SOFTWARE\\Tolmarine\\LibPaths]\n@=/opt/u/\n",
       {own + "/orrindale/libzembrol.so", own + "/../orrindale/libzembrol.so",
        "/opt/u/orrindale/libzembrol.so", "libzembrol.so"}},
      // A relative folder would depend on the working directory.
      {"[SOFTWARE\\Tolmarine]\nLibPaths=lib\n",
       {own + "/orrindale/libzembrol.so", own + "/../orrindale/libzembrol.so", "libzembrol.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The same settings file is overwritten in each case, so no case inherits a folder from the
    // one before it.
    dir_.Write("xdg/tolmarine/properties.ini", c.settings);
    EXPECT_EQ(Tolmarine::ZembrolLibrary::DefaultCandidates(), c.candidates);
  }
}

// The prompt of a calling process, answering from a script.
class ScriptedPrompt final : public Object::Impl<ScriptedPrompt, Gui::PassphrasePrompt> {
 public:
  // The prompt and the calling thread are recorded before raise is checked, so even a call that
  // throws counts as asked. Once the replies run out, each further call returns Cancelled.
  uint32_t Ask(const BaseString& prompt, Gui::SecretText& answer) override {
    std::lock_guard lock(mutex);
    prompts.push_back(prompt.ToUtf8());
    threads.push_back(std::this_thread::get_id());
    if (raise) throw Error::Internal("test", ErrorCode::Internal, "the caller went away");
    if (next >= replies.size()) return Gui::PromptStatus::Cancelled;
    const auto& [status, text] = replies[next++];
    answer = Gui::SecretText::FromBytes(text.data(), text.size());
    return status;
  }
  // The fields are public, so a test can script replies, rewind next, or set raise between calls.
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> replies;
  std::vector<std::string> prompts;
  std::vector<std::thread::id> threads;
  size_t next = 0;
  bool raise = false;
};

std::pair<uint32_t, std::string> Answered(std::string text) {
  return {Gui::PromptStatus::Answered, std::move(text)};
}

// The lambda holds its own FacePtr, which keeps the scripted prompt alive for as long as the
// source exists.
PassphraseRoute::Source SourceOf(const FacePtr<ScriptedPrompt>& prompt) {
  return [prompt] { return FacePtr<Gui::PassphrasePrompt>(prompt); };
}

TEST_F(UserDataHolderZM, TheCallersPromptIsAskedInsteadOfTheUsualSources) {
  auto prompt = MakeObject<ScriptedPrompt>();
  prompt->replies = {Answered("routed"), Answered("routed"), Answered("routed")};
  auto routed = Object::MakeObject<UserDataHolderZMImpl>(std::vector<std::string>{kLibrary},
                                                         SourceOf(prompt));
  // The descriptor would answer otherwise.
  PassphraseAnswers answers("wrong\nwrong\nwrong\n");
  EXPECT_TRUE(routed->StoreUserData(Record("p", "q")));  // first use: asked twice
  Forget();
  EXPECT_EQ(routed->LoadUserData(), Record("p", "q"));
  // There are three prompts: two while the store is first created, and one for the Load after
  // Forget.
  EXPECT_EQ(prompt->prompts, (std::vector<std::string>{"New passphrase for your identity store: ",
                                                       "Repeat the new passphrase: ",
                                                       "Passphrase for your identity store: "}));
  // The route ended with the check: a holder that serves nobody asks as usual.
  Forget();
  // The plain holder reads "wrong" from the descriptor, and the scripted prompt's count stays at
  // three.
  EXPECT_TRUE(Holder()->LoadUserData().IsEmpty());  // "wrong"
  EXPECT_EQ(prompt->prompts.size(), 3u);
  // Bytes that are not UTF-8 reach the store as typed.
  Forget();
  const std::string latin1 = "caf\xE9 \xFF\x80";
  {
    PassphraseAnswers first("");
    // Removing the data folder makes the next Store a first use again, so two answers are asked
    // for. The empty descriptor means any fallback would find no input.
    ASSERT_GT(std::filesystem::remove_all(dir_ / "data"), 0u);
    prompt->replies = {Answered(latin1), Answered(latin1)};
    prompt->next = 0;
    EXPECT_TRUE(routed->StoreUserData(Record("p", "q")));
  }
  Forget();
  // A typed line with the same raw bytes opens the store, so the routed answer reached the store
  // byte for byte.
  PassphraseAnswers typed(latin1 + "\n");
  EXPECT_EQ(Holder()->LoadUserData(), Record("p", "q"));
}

TEST_F(UserDataHolderZM, TheCallersAnswerDecidesUnlessItCannotAsk) {
  {
    PassphraseAnswers answers("right\nright\n");
    ASSERT_TRUE(Holder()->StoreUserData(Record("p", "q")));
  }
  struct Case {
    const char* what;
    std::function<void(ScriptedPrompt&)> script;
    bool noPrompt;     // the source gives none
    bool sourceFails;  // the source raises
    bool opens;
    bool descriptorAsked;
  };
  // Answered, wrong, cancelled, empty and thrown replies all settle the Load, and the descriptor
  // keeps its line. NotHandled, a missing prompt, and a source that throws all fall back to the
  // descriptor, which uses up "right".
  const std::vector<Case> cases = {
      {"answered", [](ScriptedPrompt& p) { p.replies = {Answered("right")}; }, false, false, true,
       false},
      {"wrong answer", [](ScriptedPrompt& p) { p.replies = {Answered("wrong")}; }, false, false,
       false, false},
      {"cancelled", [](ScriptedPrompt& p) { p.replies = {{Gui::PromptStatus::Cancelled, "right"}}; },
       false, false, false, false},
      {"empty answer", [](ScriptedPrompt& p) { p.replies = {Answered("")}; }, false, false, false,
       false},
      {"the call fails", [](ScriptedPrompt& p) { p.raise = true; }, false, false, false, false},
      {"not handled", [](ScriptedPrompt& p) { p.replies = {{Gui::PromptStatus::NotHandled, ""}}; },
       false, false, true, true},
      {"no prompt over there", [](ScriptedPrompt&) {}, true, false, true, true},
      {"the prompt cannot be made", [](ScriptedPrompt&) {}, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    auto prompt = MakeObject<ScriptedPrompt>();
    c.script(*prompt);
    // The source reads the case fields at the moment it is called, so whether it throws or gives
    // no prompt is decided during the Load.
    PassphraseRoute::Source source = [&]() -> FacePtr<Gui::PassphrasePrompt> {
      if (c.sourceFails) throw Error::Internal("test", ErrorCode::Internal, "no back channel");
      if (c.noPrompt) return {};
      return FacePtr<Gui::PassphrasePrompt>(prompt);
    };
    PassphraseAnswers answers("right\n");
    auto holder = Object::MakeObject<UserDataHolderZMImpl>(std::vector<std::string>{kLibrary},
                                                           source);
    EXPECT_EQ(holder->LoadUserData(), c.opens ? Record("p", "q") : Binary());
    EXPECT_EQ(prompt->prompts.size(), c.noPrompt || c.sourceFails ? 0u : 1u);
    // What the descriptor still holds tells whether it was asked.
    Forget();
    // A descriptor that was already used now sits at its end, and the plain holder gets an empty
    // result. A line that is still unread opens the store.
    EXPECT_EQ(Holder()->LoadUserData(), c.descriptorAsked ? Binary() : Record("p", "q"));
  }
}

TEST_F(UserDataHolderZM, ARouteAnswersOnlyTheQuestionsOfItsOwnThread) {
  {
    PassphraseAnswers answers("right\nright\n");
    ASSERT_TRUE(Holder()->StoreUserData(Record("p", "q")));
  }
  // The route is built over the library's SetPrompt directly, without a holder. The pointer must
  // exist for a route to be installed.
  auto zm = Tolmarine::ZembrolLibrary::Load({kLibrary});
  ASSERT_NE(zm->SetPrompt, nullptr);
  auto prompt = MakeObject<ScriptedPrompt>();
  prompt->replies = {Answered("right")};
  PassphraseAnswers answers("right\n");  // one line, for the other thread
  {
    PassphraseRoute route(*zm, SourceOf(prompt));
    int16_t elsewhere = 1;
    // ZM_VERIFY_ASK_AGAIN forces a question even after a passed check. The other thread is not
    // served by the route, so its question takes the descriptor's only line.
    std::thread other([&] { elsewhere = execute_(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0); });
    other.join();
    EXPECT_EQ(elsewhere, ZM_OK);
    EXPECT_TRUE(prompt->prompts.empty());
    // This thread's question goes to the route (the descriptor is at its end).
    EXPECT_EQ(execute_(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_OK);
    ASSERT_EQ(prompt->threads.size(), 1u);
    EXPECT_EQ(prompt->threads[0], std::this_thread::get_id());
  }
  // Gone with the route.
  EXPECT_EQ(execute_(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_E_CANCELLED);
  EXPECT_EQ(prompt->prompts.size(), 1u);
}

TEST_F(UserDataHolderZM, AThreadThatServesNobodyHasNoCallerToAsk) {
  // The check runs both on the test's own thread and on a new one. Neither has a route, so both
  // give an empty prompt.
  EXPECT_FALSE(PassphraseRoute::CallersPrompt());
  bool onAnother = true;
  std::thread other([&] { onAnother = static_cast<bool>(PassphraseRoute::CallersPrompt()); });
  other.join();
  EXPECT_FALSE(onAnother);
}

TEST_F(UserDataHolderZM, TheFactoryMakesTheHolder) {
  ScopedEnv configDirs("XDG_CONFIG_DIRS", dir_ / "xdg");
  std::filesystem::create_directories(dir_ / "xdg/tolmarine");
  // LibPaths points at the build's lib folder, so the factory's default lookup finds
  // lib/orrindale/libzembrol.so through settings alone.
  dir_.Write("xdg/tolmarine/properties.ini",
             "[SOFTWARE\\Tolmarine]\nLibPaths=" + std::string(SA_BINARY_DIR) + "/lib\n");
  auto holder = Object::Create<UserDataHolder>(Tolmarine::kUserDataHolderZMClsid);
  ASSERT_TRUE(holder);
  PassphraseAnswers answers("pass\npass\n");
  EXPECT_TRUE(holder->StoreUserData(Record("p", "q")));
  EXPECT_EQ(holder->LoadUserData(), Record("p", "q"));
}

}  // namespace

// The passphrase prompt: the text that carries the answer, the default of a
// process (asking where the identity store would), and its stub and proxy
// with the answer as a wide string.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "gui/PassphrasePrompt.h"
#include "remote/Remote.h"
#include "tests/support/PassphraseAnswers.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace Gui {
namespace {

using TestSupport::PassphraseAnswers;
using TestSupport::ScopedEnv;

// ToBytes is called twice. The first call, with no buffer, returns the byte count; the second
// writes into a string of that size and must report the same count.
std::string BytesOf(const SecretText& text) {
  std::string bytes(text.ToBytes(nullptr, 0), '\0');
  EXPECT_EQ(text.ToBytes(bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

// Builds a SecretText from the bytes of a std::string, embedded zeros included.
SecretText FromBytes(const std::string& bytes) { return SecretText::FromBytes(bytes.data(), bytes.size()); }

// Valid UTF-8 decodes to UTF-16. The table shows that each byte outside valid UTF-8 becomes a
// single unit 0xDC00 plus that byte: latin-1 0xE9 becomes 0xDCE9, and an encoded surrogate becomes
// three such units. ToBytes turns these units back into the same bytes, so every row round-trips,
// the empty text included.
TEST(SecretText, BytesComeBackAsTheyWent) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string units;
  };
  const std::vector<Case> cases = {
      {"ascii", "correct horse", u"correct horse"},
      {"utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", u"caf\u00E9 \u20AC \U0001F511"},
      {"latin-1", "caf\xE9", u"caf\xDCE9"},
      {"stray continuation", "\x80x", u"\xDC80x"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"overlong", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"truncated", "a\xF0\x9F", u"a\xDCF0\xDC9F"},
      {"escape next to a pair", "\xF0\x9F\x94\x91\xFF", u"\U0001F511\xDCFF"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SecretText text = FromBytes(c.bytes);
    EXPECT_EQ(text.Units(), c.units);
    EXPECT_EQ(BytesOf(text), c.bytes);
  }
  // Units that no bytes give: an unpaired surrogate outside the escapes.
  EXPECT_EQ(BytesOf(SecretText::Adopt(std::u16string(u"a\xD800" "b\xDC10"))),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// With a 4-byte buffer, ToBytes writes "caf" and the first byte of the two-byte é and stops. It
// returns 6, the full length, and leaves the buffer's last four bytes untouched.
TEST(SecretText, ASmallBufferIsNotOverrunAndGetsTheCount) {
  const SecretText text = FromBytes("caf\xC3\xA9!");
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(text.ToBytes(buffer, 4), 6u);
  EXPECT_EQ(std::string(buffer, 8), std::string("caf\xC3xxx\0", 8));
}

// 100 units exceed any in-object buffer, so the storage sits on the heap. Clear keeps the same
// storage and zeroes its whole capacity, not only the used length, which is why reading it
// afterwards is checked against the saved pointer.
TEST(SecretText, LettingGoWipesTheStorage) {
  SecretText text = FromBytes(std::string(100, 's'));
  const char16_t* storage = text.Units().data();
  const size_t capacity = text.Units().capacity();
  text.Clear();
  // Cleared text keeps its storage: all of it reads as zeros now.
  ASSERT_EQ(text.Units().data(), storage);
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], 0) << i;

  // After the move the source reports empty. The copy made from the target keeps its own units
  // even once the target is reset to an empty SecretText.
  SecretText from = FromBytes("short");  // kept inside the object
  SecretText to = std::move(from);
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(from.Units().find(u's'), std::u16string::npos);
  EXPECT_EQ(BytesOf(to), "short");
  SecretText copy = to;
  to = SecretText();
  EXPECT_EQ(BytesOf(copy), "short");

  std::u16string units = u"a longer text that lives on the heap";
  // Adopt takes the moved string's units, and the source string ends empty.
  const SecretText adopted = SecretText::Adopt(std::move(units));
  EXPECT_EQ(adopted.Units(), u"a longer text that lives on the heap");
  EXPECT_TRUE(units.empty());
}

// The fixture holds the default prompt made by its class id and a temporary folder. It also sets
// both the askpass and descriptor variables to empty for the fixture's lifetime, so no external
// program or descriptor answers unless a test sets one.
class DefaultPrompt : public ::testing::Test {
 protected:
  FacePtr<PassphrasePrompt> prompt_ = Object::Create<PassphrasePrompt>(kPassphrasePromptClsid);
  TestSupport::TempDir dir_{"gui-prompt"};
  ScopedEnv noAskpass_{"SAFEARCHIVE_ASKPASS", ""};
  ScopedEnv noFd_{"SAFEARCHIVE_PASSPHRASE_FD", ""};
};

// PassphraseAnswers supplies lines where the identity store would read them. The trailing CR LF is
// stripped and latin-1 bytes come back unchanged. An empty line or end of input gives Cancelled
// and empties an answer that held "left over".
TEST_F(DefaultPrompt, AsksWhereTheIdentityStoreWould) {
  ASSERT_TRUE(prompt_);
  struct Case {
    const char* what;
    std::string lines;
    uint32_t status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"answered", "caf\xE9 pass\r\n", PromptStatus::Answered, "caf\xE9 pass"},
      {"empty answer", "\n", PromptStatus::Cancelled, ""},
      {"end of input", "", PromptStatus::Cancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassphraseAnswers answers(c.lines);
    SecretText answer = FromBytes("left over");
    EXPECT_EQ(prompt_->Ask(u"Passphrase: ", answer), c.status);
    EXPECT_EQ(BytesOf(answer), c.answer);
  }
  // Nothing to ask with: whoever asked may have a way of its own.
  ScopedEnv fd("SAFEARCHIVE_PASSPHRASE_FD", "not a descriptor");
  SecretText answer;
  // With the descriptor variable set to something that is not a descriptor, the prompt returns
  // NotHandled, so the caller can ask its own way.
  EXPECT_EQ(prompt_->Ask(u"Passphrase: ", answer), PromptStatus::NotHandled);
}

// The script records its first argument followed by a bar and prints "typed". The expected file
// shows the escape, CR, LF, DEL and U+0085 each turned into a space, and é written as UTF-8, so
// the program gets the prompt as a single line.
TEST_F(DefaultPrompt, TheAskpassProgramGetsThePromptAsOneLine) {
  const std::string program = dir_ / "askpass.sh";
  dir_.Write("askpass.sh", "#!/bin/sh\nprintf '%s|' \"$1\" > '" + (dir_ / "prompt") +
                               "'\necho typed\n");
  ::chmod(program.c_str(), 0700);
  ScopedEnv askpass("SAFEARCHIVE_ASKPASS", program);
  SecretText answer;
  EXPECT_EQ(prompt_->Ask(u"Key \u00E9\x1B[2J\r\nnext\x7F\x85:", answer), PromptStatus::Answered);
  EXPECT_EQ(BytesOf(answer), "typed");
  EXPECT_EQ(dir_.Read("prompt"), "Key \xC3\xA9 [2J  next  :|");
}

// The prompt of another process, as its stub sees it.
class FixedPrompt final : public Object::Impl<FixedPrompt, PassphrasePrompt> {
 public:
  // The fixed prompt records what it was asked and answers latin-1 "caf\xE9", whose units end in
  // the escape unit 0xDCE9.
  uint32_t Ask(const BaseString& prompt, SecretText& answer) override {
    asked = prompt;
    answer = FromBytes("caf\xE9");
    return PromptStatus::Answered;
  }
  BaseString asked;
};

// Invoking method 1 makes the stub read the prompt, call the target, and write the status followed
// by the answer as a BaseString. The escape unit 0xDCE9 therefore travels unchanged, and no
// references are queued back.
TEST(PassphrasePromptRemote, TheStubAnswersWithAWideString) {
  auto stub = Object::CreateObject(u"Object::Remote::STUB|IID_Gui::PassphrasePrompt",
                                   Object::Remote::Stub::IID)
                  .Cast<Object::Remote::Stub>();
  ASSERT_TRUE(stub);
  auto target = MakeObject<FixedPrompt>();
  stub->SetTarget(AsBase(target));
  WriteArchive args;
  args.WriteString(u"Passphrase: ");
  ReadArchive in(args.Finish());
  WriteArchive results;
  Object::Remote::RefQueue refs;
  stub->Invoke(1, in, {}, results, refs);
  EXPECT_EQ(target->asked, BaseString(u"Passphrase: "));
  ReadArchive out(results.Finish());
  EXPECT_EQ(out.ReadU32(), PromptStatus::Answered);
  EXPECT_EQ(out.ReadString(), BaseString(u"caf\xDCE9"));
  EXPECT_TRUE(out.AtEnd());
  EXPECT_TRUE(refs.empty());
}

// What a proxy calls through: answers every call with the reply given.
class ReplyTarget final : public Object::Impl<ReplyTarget, Object::Remote::Proxy::Target> {
 public:
  // No remote casts are offered.
  FacePtr<BaseFace> RemoteCast(const char16_t*) override { return {}; }
  // Call unpacks the arguments the way the receiving side would, by nesting them in a message and
  // reading them back. It records the method and the prompt, then returns the current reply for
  // any call.
  ReadArchive Call(uint32_t method, const WriteArchive& args, const Object::Remote::RefQueue&,
                   Object::Remote::RefQueue&) override {
    calls.push_back(method);
    WriteArchive message;  // the arguments travel nested in a message
    message.WriteNested(args);
    ReadArchive in = ReadArchive(message.Finish()).ReadNested();
    prompts.push_back(in.ReadString());
    // Anything after the prompt would mean the answer was also sent as an input.
    sentMore = !in.AtEnd();  // the answer is out only
    return ReadArchive(reply.Finish());
  }
  // Fixed identity values are enough for the proxy in this test.
  uint64_t GetObjectId() noexcept override { return 3; }
  const BaseString& GetIid() noexcept override { return iid_; }
  bool SetStrong(bool) override { return true; }
  BaseFace* GetIdentity() noexcept override { return this; }

  WriteArchive reply;
  std::vector<uint32_t> calls;
  std::vector<BaseString> prompts;
  bool sentMore = false;

 private:
  BaseString iid_{PassphrasePrompt::IID};
};

// Each case writes the Answered status followed by one encoding of the answer. The proxy reads
// UTF-16 written by WriteString and a raw form tagged 1201. It rejects tag 65001 and an odd byte
// count with Malformed.
TEST(PassphrasePromptRemote, TheProxyReadsTheAnswerFromAWideString) {
  auto proxy = Object::CreateObject(u"Object::Remote::PROXY|IID_Gui::PassphrasePrompt",
                                    Object::Remote::Proxy::IID)
                   .Cast<Object::Remote::Proxy>();
  ASSERT_TRUE(proxy);
  auto target = MakeObject<ReplyTarget>();
  proxy->SetTarget(target);
  auto prompt = proxy.Cast<PassphrasePrompt>();
  ASSERT_TRUE(prompt);
  struct Case {
    const char* what;
    std::function<void(WriteArchive&)> answer;
    std::string bytes;  // empty: malformed
  };
  const std::vector<Case> cases = {
      {"utf-16le", [](WriteArchive& a) { a.WriteString(u"caf\xDCE9 \U0001F511"); },
       "caf\xE9 \xF0\x9F\x94\x91"},
      {"utf-16be", [](WriteArchive& a) { a.WriteU32(6).WriteU32(1201).WriteBytes("\0o\0k\0\0", 6); },
       "ok"},
      {"another code page", [](WriteArchive& a) { a.WriteU32(3).WriteU32(65001).WriteBytes("ok\0", 3); },
       ""},
      {"an odd count", [](WriteArchive& a) { a.WriteU32(5).WriteU32(1200).WriteBytes("o\0k\0\0", 5); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round rebuilds the reply, so no bytes from the previous case stay in it.
    target->reply = WriteArchive();
    target->reply.WriteU32(PromptStatus::Answered);
    c.answer(target->reply);
    SecretText answer;
    // An empty expected value marks a malformed reply. FAIL() is reached only if Ask returned
    // instead of throwing.
    if (c.bytes.empty()) {
      try {
        prompt->Ask(u"Passphrase: ", answer);
        FAIL() << "read";
      } catch (const Error& e) {
        EXPECT_EQ(e.GetCode(), ErrorCode::Malformed);
      }
      continue;
    }
    EXPECT_EQ(prompt->Ask(u"Passphrase: ", answer), PromptStatus::Answered);
    EXPECT_EQ(BytesOf(answer), c.bytes);
    EXPECT_EQ(target->calls.back(), 1u);
    EXPECT_EQ(target->prompts.back(), BaseString(u"Passphrase: "));
    EXPECT_FALSE(target->sentMore);
  }
}

}  // namespace
}  // namespace Gui

// Gui::PassphrasePrompt (include/gui/PassphrasePrompt.h): the default of this
// process, which asks with the identity store library's own code
// (vendor/zembrol/Passphrase.cpp), and the interface across processes.
//
// Its table: 1 Ask(prompt, out answer) -> u32 status. The answer travels as a
// wide string (u32 byte count; when not 0, u32 code page 1200 and the UTF-16LE
// units with their terminating zero), read and written here without the
// framework's string conversions so that every buffer that held it on this
// side is wiped; the messages themselves are Binary buffers, wiped when freed.
#include <mutex>
#include <new>
#include <string>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "gui/PassphrasePrompt.h"
#include "remote/ProxyStub.h"
#include "vendor/zembrol/Passphrase.h"
#include "vendor/zembrol/zembrol.h"

namespace Object::Remote {

template <>
struct Marshal<Gui::SecretText> {
  static constexpr uint32_t kUtf16Le = ArchiveFormat::CodePageUtf16;
  static constexpr uint32_t kUtf16Be = 1201;

  static void Write(WriteArchive& a, RefQueue&, const Gui::SecretText& v) {
    const std::u16string& units = v.Units();
    if (units.empty()) {
      a.WriteU32(0);
      return;
    }
    const uint64_t bytes = 2 * (uint64_t(units.size()) + 1);
    if (bytes > 0xFFFFFFF0ull) throw std::bad_alloc();
    Binary wire(static_cast<uint32_t>(bytes));  // zero-filled: the terminator is there
    uint8_t* p = wire.GetWritableData();
    for (size_t i = 0; i < units.size(); ++i) {
      p[2 * i] = uint8_t(units[i]);
      p[2 * i + 1] = uint8_t(units[i] >> 8);
    }
    a.WriteU32(static_cast<uint32_t>(bytes)).WriteU32(kUtf16Le);
    a.WriteBytes(wire.GetData(), wire.GetSize());
  }

  static Gui::SecretText Read(ReadArchive& a, RefReader&) {
    const uint32_t count = a.ReadU32();
    if (count == 0) return {};
    const uint32_t codePage = a.ReadU32();
    // Every writer of this system writes code page 1200; the reader of the
    // framework's other code pages would leave copies behind.
    if ((codePage != kUtf16Le && codePage != kUtf16Be) || count % 2 != 0) MalformedItem();
    const uint8_t* p = a.StartReading(count, 1);
    size_t n = count / 2;
    auto unit = [&](size_t i) {
      return codePage == kUtf16Be ? char16_t(p[2 * i] << 8 | p[2 * i + 1])
                                  : char16_t(p[2 * i] | p[2 * i + 1] << 8);
    };
    if (unit(n - 1) == 0) --n;  // the terminator
    std::u16string units;
    units.reserve(n);
    for (size_t i = 0; i < n; ++i) units += unit(i);
    return Gui::SecretText::Adopt(std::move(units));
  }
};

template <>
struct RemoteInterface<Gui::PassphrasePrompt> {
  using Rows = Table<Row<1, &Gui::PassphrasePrompt::Ask, kOutOnly>>;
};

}  // namespace Object::Remote

namespace Gui {
namespace {

// One question at a time in this process: two would share the descriptor's
// lines, the askpass program's screen or the terminal's mode.
std::mutex& AskingLock() {
  static std::mutex lock;
  return lock;
}

// The prompt as one line for the terminal or the askpass program: it may come
// from another process, so control characters (C0, DEL, C1) become spaces.
std::string OneLine(const BaseString& prompt) {
  BaseString line = prompt;
  for (char16_t& c : line.str()) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u' ';
  }
  return line.ToUtf8();
}

class DefaultPassphrasePrompt final
    : public Object::Impl<DefaultPassphrasePrompt, PassphrasePrompt> {
 public:
  uint32_t Ask(const BaseString& prompt, SecretText& answer) override {
    answer.Clear();
    const std::string line = OneLine(prompt);
    Zembrol::SecureBytes typed;  // wiped when it goes
    int status = ZM_E_CANCELLED;
    {
      std::lock_guard lock(AskingLock());
      status = Zembrol::AskPassphrase(line.c_str(), typed);
    }
    if (status == ZM_OK) {
      answer = SecretText::FromBytes(typed.data(), typed.size());
      return PromptStatus::Answered;
    }
    // No source at all: whoever asked may still have one of its own.
    return status == ZM_E_NOT_VERIFIED ? PromptStatus::NotHandled : PromptStatus::Cancelled;
  }
};

class PassphrasePromptProxyImpl final
    : public Object::Remote::ProxyImpl<PassphrasePromptProxyImpl, PassphrasePrompt> {
 public:
  uint32_t Ask(const BaseString& prompt, SecretText& answer) override {
    return Forward<&PassphrasePrompt::Ask>(prompt, answer);
  }
};

Module::FactoryRegistration g_passphrasePrompt{
    {kPassphrasePromptClsid, &Object::CreatorOf<DefaultPassphrasePrompt>},
    Object::Remote::ProxyEntry<PassphrasePrompt, PassphrasePromptProxyImpl>(),
    Object::Remote::StubEntry<PassphrasePrompt>()};

}  // namespace
}  // namespace Gui

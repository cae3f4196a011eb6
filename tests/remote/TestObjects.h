// The objects the remote-object tests call across processes: an Echo with a
// second interface, its proxies and stubs, and what the serving process
// remembers about the calls it served.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"

namespace RemoteTest {

inline constexpr char16_t kEchoClass[] = u"CID_RemoteTest::Echo";

struct Echo : BaseFace {
  static constexpr const char16_t IID[] = u"IID_RemoteTest::Echo";
  using Base = BaseFace;
  virtual uint32_t Add(uint32_t a, uint32_t b) = 0;
  virtual BaseString Concat(const BaseString& a, const char16_t* b) = 0;
  // Raises an Error of two layers: an internal one ("echo-fail(%u)", tag
  // "echo") under a user-facing one with the code and text "failed".
  virtual void Fail(uint32_t code) = 0;
  // Calls other->Add(x, 1000) and returns its result.
  virtual uint32_t CallBack(const FacePtr<Echo>& other, uint32_t x) = 0;
  virtual FacePtr<Echo> Itself() = 0;
  // first: the first half of in; n: its size. Both are results only.
  virtual void Split(const Binary& in, Binary& first, uint32_t& n) = 0;
  // Sleeps interruptibly; an interruption is counted (Interruptions).
  virtual void Sleep(uint32_t ms) = 0;
  virtual uint32_t Interruptions() = 0;
  virtual Binary Bytes(uint32_t n) = 0;
  virtual uint32_t Pid() = 0;
  // Creates an Echo with the address "(Object::Remote::PROTOCOL_BACK|<param>)<class>"
  // and returns the process it lives in.
  virtual uint32_t BackPid(const BaseString& param) = 0;
  // Creates an Echo on server `name` and returns its BackPid(param).
  virtual uint32_t Relay(const BaseString& name, const BaseString& param) = 0;
  // Keeps this object alive in its process (or lets it go).
  virtual void Keep(bool keep) = 0;
  // Doubles every element; an in-out list.
  virtual void Double(std::vector<uint32_t>& values) = 0;
  // The language the call was served in.
  virtual uint32_t Language() = 0;
};

struct Other : BaseFace {
  static constexpr const char16_t IID[] = u"IID_RemoteTest::Other";
  using Base = BaseFace;
  virtual uint32_t Get() = 0;
};

// The thread that last ran Echo::Add in this process.
uint64_t LastAddThread();

}  // namespace RemoteTest

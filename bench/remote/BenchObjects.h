// The objects only the remote benchmark serves, beside the test objects of
// tests/remote/TestObjects.h: a source of large results that costs nothing to
// produce, and of object references to new and to long-lived objects.
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Binary.h"
#include "tests/remote/TestObjects.h"

namespace RemoteBench {

inline constexpr char16_t kSourceClass[] = u"CID_RemoteBench::Source";

struct Source : BaseFace {
  static constexpr const char16_t IID[] = u"IID_RemoteBench::Source";
  using Base = BaseFace;
  // n bytes made once and handed out shared, so that a call measures the
  // carrying of the bytes and not their making.
  virtual Binary Block(uint32_t n) = 0;
  // A new Echo for every call.
  virtual FacePtr<RemoteTest::Echo> Fresh() = 0;
  // The same Echo every time, which the source keeps alive.
  virtual FacePtr<RemoteTest::Echo> Shared() = 0;
};

}  // namespace RemoteBench

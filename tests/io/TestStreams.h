// Helpers of the stream tests: the shared fake streams, patterns, and a check
// for the layers of a raised Error.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "io/Stream.h"
#include "tests/support/FakeStreams.h"

namespace IoTest {

inline Binary Bytes(std::string_view s) { return Binary::FromString(s); }

// Bytes 0, 1, 2, ... (mod 251) so that every offset is recognisable.
inline Binary Pattern(uint32_t size, uint32_t seed = 0) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i + seed) % 251);
  return b;
}

using TestSupport::ListSource;
using TestSupport::RecordingSink;

// Everything a source delivers, read until IsEnd().
inline std::string Drain(Io::Source& source) {
  std::string s;
  while (!source.IsEnd()) s += source.Read().AsStringView();
  return s;
}

// Runs fn, expects an Error whose outermost layer has code, text code and tag.
inline void ExpectError(const std::function<void()>& fn, uint32_t code,
                        const std::string& textCode, const std::string& tag) {
  try {
    fn();
    ADD_FAILURE() << "no Error raised; expected " << textCode;
  } catch (const Error& e) {
    ASSERT_GT(e.GetLayerCount(), 0u);
    const Error::Layer& l = e.GetLayers().back();
    EXPECT_EQ(l.code, code) << e.what();
    EXPECT_EQ(l.textCode, textCode) << e.what();
    EXPECT_EQ(l.moduleTag, tag) << e.what();
  }
}

}  // namespace IoTest

// The one check the transport tests make of a failure: a single layer with the
// code, the text code and the module tag (by default the transport's for an
// internal layer, none otherwise).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "durev/Error.h"

inline void ExpectError(const std::function<void()>& f, uint32_t code, const std::string& textCode,
                        const char* tag = nullptr) {
  try {
    f();
    ADD_FAILURE() << "no error, wanted " << textCode;
  } catch (const Error& e) {
    ASSERT_EQ(e.GetLayerCount(), 1u) << Narrow(e.Format().str());
    EXPECT_EQ(e.GetCode(), code);
    EXPECT_EQ(e.GetTextCode(0), textCode);
    EXPECT_EQ(e.GetLayers()[0].moduleTag,
              tag ? tag : code == ErrorCode::Internal ? "rpnp2" : "");
  }
}

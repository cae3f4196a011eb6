/*
 * Checks Error as a stack of layers, each with a code, a module tag, a text code and a
 * description. Layers are added innermost first, so GetCode reports the last one added. Also
 * checks that an Error holds a lock on the module while it is alive and that it can be thrown and
 * caught as an exception.
 */
#include <gtest/gtest.h>

#include "durev/Error.h"

TEST(Error, LayersKeepHistoryOutermostLast) {
  Error e = Error::Internal("memory", ErrorCode::Internal, "io-fof-sl");
  // AddInternalErrorLayer formats its text code printf-style from the trailing arguments and
  // records the given module tag.
  e.AddInternalErrorLayer("bad-send-len(%d,%d)", ErrorCode::Internal, "remote", 3, 4);
  e.AddLayer(ErrorCode::ArchiveCorrupted, u"The archive is corrupted or is a different file type.");
  ASSERT_EQ(e.GetLayerCount(), 3u);
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(e.GetTextCode(0), "io-fof-sl");
  EXPECT_EQ(e.GetTextCode(1), "bad-send-len(3,4)");
  EXPECT_EQ(e.GetLayers()[1].moduleTag, "remote");
  // HasCode looks at every layer, not just the outermost.
  EXPECT_TRUE(e.HasCode(ErrorCode::Internal));
  EXPECT_FALSE(e.HasCode(ErrorCode::Cancelled));
  EXPECT_EQ(e.GetDescription(2).ToUtf8(),
            "The archive is corrupted or is a different file type.");
  // The formatted text begins with a fixed hexadecimal form at offset 0 and includes the first
  // layer as its bracketed module tag followed by its text code.
  const std::string text = e.Format().ToUtf8();
  EXPECT_EQ(text.find("0xE7580064"), 0u);
  EXPECT_NE(text.find("[memory] io-fof-sl"), std::string::npos);
  e.Clear();
  EXPECT_EQ(e.GetLayerCount(), 0u);
}

TEST(Error, HoldsAModuleLockWhileItLives) {
  const uint32_t before = Module::ThisLock().Word();
  {
    Error e(ErrorCode::Cancelled, u"");
    Error copy = e;
    // With two Errors alive, the word equals its earlier value with the low bit set, plus 4; after
    // both are gone, every bit but the low one is back as before.
    EXPECT_EQ(Module::ThisLock().Word(), (before | 1u) + 4u);
  }
  EXPECT_EQ(Module::ThisLock().Word() & ~1u, before & ~1u);
}

TEST(Error, ThrownAndCaughtAsIs) {
  try {
    throw Error(ErrorCode::AuthenticationFailed, u"denied");
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::AuthenticationFailed);
    // what() gives a non-empty text for a thrown Error.
    EXPECT_STRNE(e.what(), "");
  }
}

/*
 * Checks that the interface language id follows the calling thread's language, leaves errno as it
 * was, and goes back to the process language once the previous thread language is restored.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "durev/Nls.h"
#include "durev/Object.h"
#include "runtime/UiLanguage.h"

TEST(UiLanguage, FollowsTheThreadLanguageAndKeepsErrno) {
  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  ASSERT_TRUE(creator);
  auto previous = creator->SetThreadLanguage(creator->Create(2070));
  errno = EACCES;
  EXPECT_EQ(Module::GetUserInterfaceLangId(), 2070u);
  EXPECT_EQ(errno, EACCES);
  creator->SetThreadLanguage(previous);
  EXPECT_EQ(Module::GetUserInterfaceLangId(), Nls::ProcessLangId());
}

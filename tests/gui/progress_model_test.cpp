// The progress bar every backend draws: 32 positions per item and the
// per-item animation driven by the item's size and the operation's rate.
#include <gtest/gtest.h>

#include "gui/ProgressModel.h"

namespace Gui {
namespace {

TEST(ProgressModel, CountBelowOneGivesOneDisabledBlock) {
  ProgressModel model;
  model.SetTotal(0, KindEncrypt);
  EXPECT_EQ(model.Range(), 32u);
  EXPECT_FALSE(model.Enabled());
  EXPECT_EQ(model.Position(), 0u);

  model.SetTotal(3, KindEncrypt);
  EXPECT_EQ(model.Range(), 96u);
  EXPECT_TRUE(model.Enabled());
}

TEST(ProgressModel, FinishingMovesToTheNextBlockAndCounts) {
  ProgressModel model;
  model.SetTotal(3, KindMoveOrList);
  model.StartItem(u"a", 0);
  model.FinishItem(ItemStatus::Finished);
  EXPECT_EQ(model.Position(), 32u);
  model.StartItem(u"b", 0);
  model.FinishItem(ItemStatus::Skipped);
  model.StartItem(u"c", 0);
  model.FinishItem(ItemStatus::Failed);
  EXPECT_EQ(model.Position(), 96u);
  EXPECT_EQ(model.Done(), 3u);
  EXPECT_EQ(model.Skipped(), 1u);
  EXPECT_EQ(model.Failed(), 1u);
  // More items than announced never push the bar past its range.
  model.StartItem(u"d", 0);
  model.FinishItem(ItemStatus::Finished);
  EXPECT_EQ(model.Position(), 96u);
}

TEST(ProgressModel, RatesPerKind) {
  const struct {
    uint32_t kind;
    uint32_t rate;
  } cases[] = {{KindMoveOrList, 0},   {KindDecrypt, 7400},        {KindEncrypt, 5400},
               {KindDeleteFs, 21200}, {KindDeleteArchive, 19000}, {KindCopy, 1300}};
  for (const auto& c : cases) EXPECT_EQ(ProgressModel::RatePerTick(c.kind), c.rate) << c.kind;
}

TEST(ProgressModel, ItemBelowTheRateJumpsTo31AtTheFirstTick) {
  ProgressModel model;
  model.SetTotal(2, KindEncrypt);
  model.StartItem(u"small", 5399);  // 5399 / 5400 = 0 expected ticks
  model.Tick();
  EXPECT_EQ(model.Position(), 31u);
  model.Tick();
  EXPECT_EQ(model.Position(), 31u);
  model.FinishItem(ItemStatus::Finished);
  EXPECT_EQ(model.Position(), 32u);
}

TEST(ProgressModel, AnimationSpreadsTheBlockOverTheExpectedTicks) {
  ProgressModel model;
  model.SetTotal(2, KindEncrypt);
  model.StartItem(u"big", 4 * 5400);  // 4 expected ticks
  const uint32_t expected[] = {8, 16, 24, 31, 31};
  for (uint32_t want : expected) {
    model.Tick();
    EXPECT_EQ(model.Position(), want);
  }
  // The next item starts its own count in its own block.
  model.FinishItem(ItemStatus::Finished);
  model.StartItem(u"next", 2 * 5400);  // 2 expected ticks
  model.Tick();
  EXPECT_EQ(model.Position(), 32u + 16u);
  model.Tick();
  EXPECT_EQ(model.Position(), 32u + 31u);
}

TEST(ProgressModel, NoAnimationWithoutAnItemOrForMoves) {
  ProgressModel model;
  model.SetTotal(2, KindEncrypt);
  model.Tick();  // nothing in progress
  EXPECT_EQ(model.Position(), 0u);

  model.SetTotal(2, KindMoveOrList);
  model.StartItem(u"folder", 0);
  model.Tick();
  EXPECT_EQ(model.Position(), 0u);
}

}  // namespace
}  // namespace Gui

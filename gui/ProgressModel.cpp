/*
 * Keeps the progress bar's state. SetTotal resets the bar to 32 positions per item. StartItem
 * records the current item and its size, and FinishItem counts the outcome and moves the bar to
 * the next item's block. Tick fills the current block gradually, using the item's expected number
 * of ticks, which comes from its size and the kind's rate. Callers must serialize every call.
 */
#include "gui/ProgressModel.h"

namespace Gui {

uint32_t ProgressModel::RatePerTick(uint32_t kind) {
  switch (kind) {
    case KindDecrypt:
      return 7400;
    case KindEncrypt:
      return 5400;
    case KindDeleteFs:
      return 21200;
    case KindDeleteArchive:
      return 19000;
    case KindCopy:
      return 1300;
    default:
      return 0;  // move and list building are not animated
  }
}

void ProgressModel::SetTotal(uint32_t count, uint32_t kind) {
  total_ = count;
  kind_ = kind;
  enabled_ = count >= 1;
  // A zero count still gives a range of 32, so the bar never has a zero range; a count of 3 gives
  // 96.
  range_ = (count >= 1 ? count : 1) * PositionsPerItem;
  position_ = 0;
  // No block equals UINT32_MAX, so the first Tick after a reset always restarts the tick count.
  lastBlock_ = UINT32_MAX;
  ticks_ = 0;
}

void ProgressModel::StartItem(const BaseString& name, uint32_t sizeKiB) {
  current_ = name;
  currentKiB_ = sizeKiB;
  inProgress_ = true;
}

void ProgressModel::FinishItem(ItemStatus status) {
  if (status == ItemStatus::Skipped) ++skipped_;
  if (status == ItemStatus::Failed) ++failed_;
  ++done_;
  inProgress_ = false;
  // Items past the total, such as a list builder's extra steps, leave the bar where it is.
  if (done_ <= total_) {
    // Rounds down to the current block, then moves one block on: position 40 is in block 32 and
    // becomes 64, capped at range_.
    const uint32_t next = (position_ / PositionsPerItem + 1) * PositionsPerItem;
    position_ = next < range_ ? next : range_;
  }
}

void ProgressModel::Tick() {
  const uint32_t rate = RatePerTick(kind_);
  if (!inProgress_ || rate == 0) return;
  const uint32_t block = position_ / PositionsPerItem * PositionsPerItem;
  if (block != lastBlock_) {
    lastBlock_ = block;
    ticks_ = 1;
  }
  // Ticks stop one position short of the block's end, so only FinishItem completes an item.
  if (position_ - block < PositionsPerItem - 1) {
    const uint32_t expected = currentKiB_ / rate;
    if (expected == 0) {
      position_ = block + PositionsPerItem - 1;
    } else {
      // With 100000 KiB at rate 7400, expected is 13, and tick 3 gives step 3*32/13 = 7.
      const uint64_t step = uint64_t{ticks_} * PositionsPerItem / expected;
      position_ =
          block + (step < PositionsPerItem ? static_cast<uint32_t>(step) : PositionsPerItem - 1);
    }
  }
  ++ticks_;
}

}  // namespace Gui

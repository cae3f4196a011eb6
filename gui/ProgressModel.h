// The state of a progress dialog that every backend draws: the bar with 32
// positions per item, the per-item animation, the current item and the counts.
// Not synchronized; the backend guards it with its own lock.
#pragma once
#include <cstdint>

#include "durev/BaseString.h"
#include "gui/OperationDialogs.h"

namespace Gui {

class ProgressModel {
 public:
  static constexpr uint32_t PositionsPerItem = 32;

  // Range = count x 32 (32 and disabled for a count below 1), position 0.
  void SetTotal(uint32_t count, uint32_t kind);
  void StartItem(const BaseString& name, uint32_t sizeKiB);
  // Records the status; while items remain, moves the bar to the next multiple
  // of 32 and advances to the next item.
  void FinishItem(ItemStatus status);
  // One tick of the animation (the backend calls it once a second): advances the
  // bar within the current item's 32 positions by the item's expected time.
  void Tick();

  // KiB per tick of the per-item animation for an operation kind; 0: none.
  static uint32_t RatePerTick(uint32_t kind);

  uint32_t Range() const { return range_; }
  uint32_t Position() const { return position_; }
  bool Enabled() const { return enabled_; }
  uint32_t Total() const { return total_; }
  uint32_t Kind() const { return kind_; }
  // Items ended so far, and how many of them were skipped or failed.
  uint32_t Done() const { return done_; }
  uint32_t Skipped() const { return skipped_; }
  uint32_t Failed() const { return failed_; }
  bool InProgress() const { return inProgress_; }
  const BaseString& CurrentName() const { return current_; }

 private:
  uint32_t range_ = 0;
  uint32_t position_ = 0;
  bool enabled_ = false;
  uint32_t total_ = 0;
  uint32_t kind_ = KindMoveOrList;
  uint32_t done_ = 0;
  uint32_t skipped_ = 0;
  uint32_t failed_ = 0;
  bool inProgress_ = false;
  BaseString current_;
  uint32_t currentKiB_ = 0;
  // Animation: the block the last tick saw and the tick count within it.
  uint32_t lastBlock_ = UINT32_MAX;
  uint32_t ticks_ = 0;
};

}  // namespace Gui

// A platform whose clock shows a chosen date, installed for a test's lifetime.
#pragma once

#include "engine/base/platform.h"

namespace keyscope::testing {

class FixedClock : public Platform {
 public:
  FixedClock(uint16_t year, uint16_t month, uint16_t day) : today_{year, month, day, 0} {
    previous_ = SetPlatform(this);
  }
  ~FixedClock() override { SetPlatform(previous_); }
  DateParts CurrentDate() override { return today_; }
  void Set(uint16_t year, uint16_t month, uint16_t day) { today_ = {year, month, day, 0}; }

 private:
  DateParts today_;
  Platform* previous_ = nullptr;
};

}  // namespace keyscope::testing

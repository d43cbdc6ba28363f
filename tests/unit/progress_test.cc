#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ProgressPercentageTest, RoundsToNearestWithTiesToEven) {
  struct Case {
    uint64_t position;
    uint64_t target_length;
    int percentage;
  };
  const Case cases[] = {
      {0, 200, 0},
      {1, 200, 0},      // 0.5: tie, to even
      {3, 200, 2},      // 1.5: tie, to even
      {5, 200, 2},      // 2.5: tie, to even
      {199, 200, 100},  // 99.5: tie, to even
      {200, 200, 100},
      {7, 200, 4},  // 3.5: tie, to even
      {0, 0, 0},    // no target: 0, not a division by zero
      {12345, 0, 0},
      {UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX / 2, UINT64_MAX, 50},
      // Each step rounded to double: exact arithmetic, or a quotient kept in
      // extended precision (the x87 unit), gives the other neighbour.
      {1777980993403605266u, 6972474483935706918u, 25},
      {1915129115078677420u, 4506186153126299817u, 43},
      {912553099015442859u, 6759652585299576734u, 13},
      {93347705558264060u, 6223180370550937549u, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressPercentage(c.position, c.target_length), c.percentage)
        << c.position << " of " << c.target_length;
  }
}

// A clock that the test sets by hand.
uint32_t fake_now = 0;
uint32_t FakeTicks() { return fake_now; }

class ProgressPacerTest : public ::testing::Test {
 protected:
  // Which of the checks at the given ticks find a line due, after a start
  // at `start`.
  std::vector<bool> Checks(uint32_t start, std::vector<uint32_t> ticks) {
    ProgressPacer pacer(FakeTicks);
    fake_now = start;
    pacer.Start();
    std::vector<bool> due;
    for (uint32_t t : ticks) {
      fake_now = t;
      due.push_back(pacer.LineDue());
    }
    return due;
  }
};

TEST_F(ProgressPacerTest, FirstCheckIsDueThenOneLinePerInterval) {
  EXPECT_EQ(
      Checks(1000, {1000, 1000, 1499, 1500, 1501, 1999, 2100, 2599, 2600}),
      (std::vector<bool>{true, false, false, true, false, false, true, false,
                         true}));
}

TEST_F(ProgressPacerTest, NextTimeWrappedToSmallMakesEveryCheckDue) {
  // The line at 0xFFFFFF00 sets the next time to 0xFFFFFF00 + 500, which
  // wraps to 244. Until the ticks wrap as well every check is due, each one
  // setting the next time from its own tick: the last, at 0xFFFFFFFF, to 499.
  const uint32_t start = 0xFFFFFF00u;
  EXPECT_EQ(
      Checks(start, {start, start + 1, start + 2, 0xFFFFFFFFu, 0, 498, 499}),
      (std::vector<bool>{true, true, true, true, false, false, true}));
}

TEST_F(ProgressPacerTest, NextTimeJustBelowTheWrapHoldsLinesBack) {
  // The line at 0xFFFFFD00 sets the next time to 0xFFFFFEF4, close below
  // the wrap. Once the ticks have wrapped they are below it, and no line comes
  // for a whole cycle of the counter (about 49.7 days).
  const uint32_t start = 0xFFFFFD00u;
  EXPECT_EQ(Checks(start, {start, 0xFFFFFE00u, 3, 1000, 0x7FFFFFFFu,
                           0xFFFFFEF3u, 0xFFFFFEF4u}),
            (std::vector<bool>{true, false, false, false, false, false, true}));
}

}  // namespace

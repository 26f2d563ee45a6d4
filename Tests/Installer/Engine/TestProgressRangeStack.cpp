/*
 * Checks how a ProgressRangeStack turns fractions of nested ranges into one overall position and
 * which of those positions reach the reporter. The fixture's own stack sends to a function that
 * records values, and the tests compare them with the expected ones. A further test lets two
 * threads push and pop on the same stack, and the last looks at the process-wide one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/ProgressRangeStack.h"

namespace {

// The reporter is a plain function without captured state, so the recorded values are global. The
// mutex is needed because two threads can report in the same test.
std::mutex gSentMutex;
std::vector<float> gSent;

void RecordBar(float value, int32_t flags, const char* text) {
  EXPECT_EQ(flags, 0);
  EXPECT_STREQ(text, "");
  std::lock_guard<std::mutex> lock(gSentMutex);
  gSent.push_back(value);
}

class ProgressRangeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSent.clear();
    stack_.SetReporter(&RecordBar);
  }
  ProgressRangeStack stack_;
};

// A report is dropped unless it lies about 0.001 above the last one kept. After 0.5, the steps
// 0.5004 and 0.5008 are too close and do not move the last report, so 0.5011 is still measured
// against 0.5 and goes out as 0.5021. The last report holds the value without the added
// thousandth.
TEST_F(ProgressRangeStackTest, ReportsRunOneThousandthAheadAndAreDroppedBelowOneThousandth) {
  struct Case {
    const char* what;
    std::vector<float> fractions;  // reported on the root range after a reset
    std::vector<float> sent;
    float lastReported;
  };
  const Case cases[] = {
      {"0 after a reset sends nothing", {0.0f}, {}, 0.0f},
      {"0.5 sends 0.501", {0.5f}, {0.501f}, 0.5f},
      {"1.0 is capped at 1.0", {1.0f}, {1.0f}, 1.0f},
      {"0.9995 is capped at 1.0", {0.9995f}, {1.0f}, 0.9995f},
      {"going backwards sends nothing", {0.5f, 0.3f}, {0.501f}, 0.5f},
      {"small steps add up", {0.5f, 0.5004f, 0.5008f, 0.5011f}, {0.501f, 0.5021f}, 0.5011f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSent.clear();
    stack_.Reset();
    for (float f : c.fractions) stack_.SetFraction(f);
    ASSERT_EQ(gSent.size(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_FLOAT_EQ(gSent[i], c.sent[i]);
    EXPECT_FLOAT_EQ(stack_.GetLastReported(), c.lastReported);
  }
}

TEST_F(ProgressRangeStackTest, PushReportsTheStartOfTheNewRangeAndRangesMultiply) {
  stack_.PushRange(0.02f, 0.96f);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_FLOAT_EQ(gSent[0], 0.021f);
  // The end of the range is 0.02 + 0.96 = 0.98, sent as 0.981.
  stack_.SetFraction(1.0f);
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_FLOAT_EQ(gSent[1], 0.981f);

  // The new range is relative to the current one: it starts at 0.02 + 0.5 * 0.96 = 0.5 and its
  // scale is 0.96 * 0.5 = 0.48.
  stack_.PushRange(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(stack_.GetCurrentRange().start, 0.5f);
  EXPECT_FLOAT_EQ(stack_.GetCurrentRange().scale, 0.48f);
  EXPECT_EQ(stack_.GetDepth(), 3u);
  stack_.PopRange();
  stack_.PopRange();
  EXPECT_EQ(stack_.GetDepth(), 1u);
}

TEST_F(ProgressRangeStackTest, ResetAndPopKeepTheRootRange) {
  stack_.SetPosition(0.7f);
  stack_.PushRange(0.1f, 0.2f);
  stack_.SetFraction(0.5f);
  const size_t sent = gSent.size();
  stack_.Reset();
  EXPECT_EQ(gSent.size(), sent);  // a reset sends nothing
  EXPECT_EQ(stack_.GetDepth(), 1u);
  EXPECT_FLOAT_EQ(stack_.GetPosition(), 0.0f);
  EXPECT_FLOAT_EQ(stack_.GetLastReported(), 0.0f);
  // An unmatched pop leaves the root range current.
  stack_.PopRange();
  EXPECT_EQ(stack_.GetDepth(), 1u);
  EXPECT_FLOAT_EQ(stack_.GetCurrentRange().start, 0.0f);
  EXPECT_FLOAT_EQ(stack_.GetCurrentRange().scale, 1.0f);
}

TEST_F(ProgressRangeStackTest, NotANumberIsNeverSent) {
  // Comparisons with NaN are false, so a NaN kept as the last report would upset later checks
  // against it.
  stack_.SetFraction(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(gSent.empty());
  EXPECT_FLOAT_EQ(stack_.GetLastReported(), 0.0f);
}

// The install thread lays operation ranges end to end while the writing pool's thread pushes and pops
// a range per file: every push is matched, so the stack ends at the root and the reports only grow.
TEST_F(ProgressRangeStackTest, InstallThreadAndWriterThreadShareTheStack) {
  constexpr int kSteps = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      // The other thread may change the current range between this read and the calls below, so
      // the test checks only the final depth and the order of the reports, not exact positions.
      const float p = stack_.GetPosition();
      stack_.PushRange(p, 0.0001f);
      stack_.SetPosition(p + 0.0001f);
      stack_.SetFraction(1.0f);
      stack_.PopRange();
    }
  });
  for (int i = 0; i < kSteps; ++i) {
    stack_.PushRange(0.25f, 0.5f);
    stack_.SetFraction(static_cast<float>(i) / kSteps);
    stack_.PopRange();
  }
  writer.join();
  EXPECT_EQ(stack_.GetDepth(), 1u);
  std::lock_guard<std::mutex> lock(gSentMutex);
  // Strictly greater, so a repeated value fails too.
  for (size_t i = 1; i < gSent.size(); ++i) EXPECT_GT(gSent[i], gSent[i - 1]);
}

TEST(ProgressRangeStackGlobal, OneStackForTheProcess) {
  EXPECT_EQ(&GetProgressRangeStack(), &GetProgressRangeStack());
  EXPECT_EQ(GetProgressRangeStack().GetDepth(), 1u);
}

}  // namespace

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Foundation/Random.h"

namespace {

TEST(GenerateRandomNumber, TwoGeneratorStepsPerNumber) {
  SetRandomNumberState(1);
  // state 1 -> 0x41C67EA6 -> 0x967E1F8F: the high halves of both steps.
  EXPECT_EQ(GenerateRandomNumber(), 0x41C6967Eu);
  EXPECT_EQ(GenerateRandomNumber(), 0x2781C46Bu);
  EXPECT_EQ(GenerateRandomNumber(), 0xF94B95FBu);
}

// Threads drawing at once never share a step, so every draw of a pinned sequence comes out once;
// run under ThreadSanitizer.
TEST(GenerateRandomNumber, ConcurrentDrawsShareNoStep) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  SetRandomNumberState(777);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(GenerateRandomNumber());
    });
  }
  for (std::thread& thread : threads) thread.join();
  SetRandomNumberState(777);
  std::multiset<uint32_t> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) expected.insert(GenerateRandomNumber());
  std::multiset<uint32_t> got;
  for (const auto& values : drawn) got.insert(values.begin(), values.end());
  EXPECT_EQ(got, expected);
}

}  // namespace

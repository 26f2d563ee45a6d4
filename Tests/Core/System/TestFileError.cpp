#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Thread.h"

namespace F = Kestrune::File;

namespace {

size_t Lines(const char* text) { return static_cast<size_t>(std::count(text, text + strlen(text), '\n')); }

size_t ChainLength(const F::ErrorRecord* r) {
  size_t n = 0;
  for (; r; r = r->previous) ++n;
  return n;
}

class FileErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    F::SetErrorChain(nullptr);
    F::SetErrorChainSwitch(true);
  }
  void TearDown() override {
    F::SetErrorChain(nullptr);
    F::SetErrorChainSwitch(true);
  }
};

TEST_F(FileErrors, FirstAndSecondPush) {
  F::PushError(4, "Posix Open - /a", F::kCategoryFile);
  F::ErrorRecord* head = F::GetErrorChain();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->depth, 0);
  EXPECT_STREQ(head->fullText, "[0] err=4 text=Posix Open - /a\n");
  EXPECT_STREQ(head->text, "Posix Open - /a");
  EXPECT_EQ(head->code, 4);
  EXPECT_EQ(head->category, 1u);
  EXPECT_EQ(head->previous, nullptr);

  F::PushError(108, nullptr, F::kCategoryArchive);
  EXPECT_EQ(F::GetErrorChain(), head);  // the head keeps its address
  EXPECT_EQ(head->depth, 1);
  EXPECT_STREQ(head->text, "");
  EXPECT_EQ(head->category, 4u);
  EXPECT_STREQ(head->fullText, "[1] err=108 text=\n[0] err=4 text=Posix Open - /a\n");
  ASSERT_NE(head->previous, nullptr);
  EXPECT_EQ(head->previous->depth, 0);
  EXPECT_EQ(head->previous->code, 4);
  EXPECT_STREQ(head->previous->text, "Posix Open - /a");
  EXPECT_EQ(head->previous->previous, nullptr);
}

TEST_F(FileErrors, TwentyPushesKeepSixteenRecords) {
  F::PushError(0, "first", F::kCategoryFile);
  F::ErrorRecord* head = F::GetErrorChain();
  for (int i = 1; i < 20; ++i) F::PushError(i, ("push " + std::to_string(i)).c_str(), F::kCategoryStreaming);
  EXPECT_EQ(F::GetErrorChain(), head);
  EXPECT_EQ(head->depth, 19);
  EXPECT_EQ(ChainLength(head), 16u);
  EXPECT_EQ(Lines(head->fullText), 20u);  // also the lines of records already dropped
  // Newest first, oldest at depth 4.
  int depth = 19;
  for (F::ErrorRecord* r = head; r; r = r->previous) EXPECT_EQ(r->depth, depth--);
  EXPECT_NE(strstr(head->fullText, "[0] err=0 text=first\n"), nullptr);
}

TEST_F(FileErrors, FullTextStaysBounded) {
  std::string text(200, 'x');
  for (int i = 0; i < 2000; ++i) F::PushError(7, text.c_str(), F::kCategoryFile);
  F::ErrorRecord* head = F::GetErrorChain();
  EXPECT_EQ(ChainLength(head), 16u);
  EXPECT_EQ(Lines(head->fullText), F::kMaxFullTextLines);
  EXPECT_LE(strlen(head->fullText), F::kMaxFullTextBytes);
  // The newest line comes first and whole.
  EXPECT_EQ(std::string(head->fullText).rfind("[1999] err=7 text=" + text + "\n", 0), 0u);

  // Long lines: the byte cap drops older lines, never the newest one.
  std::string huge(F::kMaxFullTextBytes, 'y');
  F::PushError(1, huge.c_str(), F::kCategoryFile);
  EXPECT_EQ(Lines(head->fullText), 1u);
  F::PushError(2, "short", F::kCategoryFile);
  EXPECT_EQ(Lines(head->fullText), 1u);  // the huge line does not fit behind it
  EXPECT_STREQ(head->previous->text, huge.c_str());
}

TEST_F(FileErrors, SetErrorChainFreesOnlyADifferentChain) {
  F::PushError(1, "a", F::kCategoryFile);
  F::PushError(2, "b", F::kCategoryFile);
  F::ErrorRecord* head = F::GetErrorChain();
  F::SetErrorChain(head);  // the same pointer: nothing freed (ASan would see a use after free below)
  EXPECT_STREQ(F::GetErrorChain()->previous->text, "a");

  // Installing another chain frees the one held so far (LeakSanitizer would report it otherwise)
  // and the new one is pushed on like any other.
  auto* own = static_cast<F::ErrorRecord*>(calloc(1, sizeof(F::ErrorRecord)));
  own->depth = 5;
  own->fullText = strdup("[5] err=3 text=own\n");
  own->text = strdup("own");
  own->code = 3;
  F::SetErrorChain(own);
  EXPECT_EQ(F::GetErrorChain(), own);
  F::PushError(4, "on top", F::kCategoryFile);
  EXPECT_EQ(F::GetErrorChain(), own);
  EXPECT_EQ(own->depth, 6);
  EXPECT_STREQ(own->fullText, "[6] err=4 text=on top\n[5] err=3 text=own\n");

  F::SetErrorChain(nullptr);
  EXPECT_EQ(F::GetErrorChain(), nullptr);
  F::FreeErrorChain(nullptr);
}

TEST_F(FileErrors, SwitchOffChangesNothing) {
  F::PushError(1, "kept", F::kCategoryFile);
  F::SetErrorChainSwitch(false);
  EXPECT_FALSE(F::IsErrorChainEnabled());
  F::SetLastError(7);
  F::PushError(2, "ignored", F::kCategoryFile);
  EXPECT_EQ(F::GetErrorChain()->depth, 0);
  EXPECT_STREQ(F::GetErrorChain()->text, "kept");
  EXPECT_EQ(F::GetLastError(), 7);
}

TEST_F(FileErrors, ThreadsAreIsolated) {
  F::SetLastError(8);
  F::PushError(8, "main", F::kCategoryFile);
  std::thread([] {
    EXPECT_EQ(F::GetLastError(), 0);
    EXPECT_EQ(F::GetErrorChain(), nullptr);
    F::SetLastError(100 + 5);
    F::PushError(105, "worker", F::kCategoryRangeDownload);
    EXPECT_EQ(F::GetErrorChain()->category, 21u);
    // Left behind on purpose: freed with the thread (LeakSanitizer checks it).
  }).join();
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_STREQ(F::GetErrorChain()->text, "main");
  EXPECT_EQ(F::GetErrorChain()->previous, nullptr);
}

TEST_F(FileErrors, LastErrorIsNotReset) {
  F::SetLastError(6);
  F::SetLastError(F::GetLastError());
  EXPECT_EQ(F::GetLastError(), 6);
  F::PushError(2, "push does not touch the code", F::kCategoryFile);
  EXPECT_EQ(F::GetLastError(), 6);
}

// The main thread's state outlives its thread-local storage: exit handlers run after the C++
// thread-local objects are gone, and static destructors and module shutdowns after the storage
// module itself has shut down. Each may still push and clear.
void PushAndClearLate() {
  for (int round = 0; round < 2; ++round) {
    F::SetLastError(7);
    F::PushError(7, "late", F::kCategoryFile);
    F::PushError(8, "later", F::kCategoryFile);
    const F::ErrorRecord* chain = F::GetErrorChain();
    if (!chain || strcmp(chain->text, "later") != 0 || !chain->previous || F::GetLastError() != 7) _exit(2);
    F::SetErrorChain(nullptr);
    if (F::GetErrorChain()) _exit(3);
    // As the thread-local storage module's shutdown does it.
    Kestrune::ThreadLocalStorage::RunDestructors();
  }
  F::PushError(9, "left for the process's end", F::kCategoryFile);
}

TEST(FileErrorsAtExit, PushesAfterThreadStorageEnds) {
  EXPECT_EXIT(
      {
        F::PushError(1, "before exit", F::kCategoryFile);
        F::PushError(2, "before exit too", F::kCategoryFile);
        std::atexit(PushAndClearLate);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The first key component names a preference file: components that would name no file of their own
// or lead out of the folder are refused by every call, and the name check tells them from absent values.
#include <gtest/gtest.h>

#include <filesystem>

#include "PreferenceHome.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

class SRegFileNames : public PreferenceHomeTest {};

TEST_F(SRegFileNames, RefusedFirstComponents) {
  for (const char* key : {"..", "..\\Sub", ".", ".\\Sub", "\\Sub", "a/b", "../x"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(SRegSaveDword(key, "V", 1, 1));
    EXPECT_FALSE(SRegSaveString(key, "V", 4, "s"));
    EXPECT_FALSE(SRegIsEntryNameAccepted(key, "V", 2));
    EXPECT_FALSE(SRegDeleteValue(key, "V", 1));
  }
  SRegFlush();
  EXPECT_FALSE(std::filesystem::exists(At("config")) && !std::filesystem::is_empty(At("config")));
}

TEST_F(SRegFileNames, AcceptedNamesWithAndWithoutAValue) {
  EXPECT_TRUE(SRegIsEntryNameAccepted("Game\\Sub", "Absent", 1));
  EXPECT_FALSE(SRegDeleteValue("Game\\Sub", "Absent", 1));
  EXPECT_TRUE(SRegSaveDword("Game..x", "V", 1, 3));
  EXPECT_TRUE(SRegIsEntryNameAccepted("Game..x", "V", 1));
  EXPECT_FALSE(SRegIsEntryNameAccepted("Game", "", 1));
  EXPECT_FALSE(SRegIsEntryNameAccepted("Game", "a\nb", 1));
}

}  // namespace

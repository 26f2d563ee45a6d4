// The names the conflict manager makes beside a user's (temporary and aside names) fit a folder entry
// whatever the length of the user's name, with room for an archive's write-cache backup suffix.
#include <gtest/gtest.h>

#include <string>

#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManagerInternal.h"

namespace {

using ConflictManagerDetail::NameWithExtension;

constexpr size_t kRoom = 255 - (sizeof System_Vekka::kWriteCacheBackupSuffix - 1);

TEST(GeneratedNames, ShortNamesKeepTheirFormAndLongOnesAreCutToFit) {
  EXPECT_EQ(NameWithExtension("a.txt", "temp", false), "a.txt.temp");
  EXPECT_EQ(NameWithExtension("a.txt", "Trash", false), "a.txt.Trash");
  const std::string tagged = NameWithExtension("a.txt", "temp", true);
  EXPECT_EQ(tagged.size(), std::string("a.txt.12345678.temp").size());
  EXPECT_EQ(tagged.compare(0, 6, "a.txt."), 0);
  std::string utf8;
  while (utf8.size() < 254) utf8 += "\xc3\xa9";
  for (const std::string& name : {std::string(kRoom - 5, 'a'), std::string(kRoom - 4, 'b'), std::string(251, 'c'),
                                  std::string(255, 'd'), utf8 + "x", "x" + utf8}) {
    for (const bool tag : {false, true}) {
      SCOPED_TRACE(std::to_string(name.size()) + " bytes" + (tag ? ", tagged" : ""));
      const std::string made = NameWithExtension(name, "temp", tag);
      EXPECT_LE(made.size(), kRoom);
      EXPECT_EQ(made.substr(made.size() - 5), ".temp");
      if (name.size() + 5 <= kRoom && !tag) {
        EXPECT_EQ(made, name + ".temp");
        continue;
      }
      // Cut: a prefix of the name (never inside a UTF-8 character), a random tag, the extension.
      const size_t kept = made.size() - std::string(".12345678.temp").size();
      EXPECT_EQ(made.compare(0, kept, name, 0, kept), 0);
      EXPECT_NE(static_cast<unsigned char>(name[kept]) & 0xC0, 0x80u);
      EXPECT_NE(NameWithExtension(name, "temp", tag), made) << "two cut names alike";
    }
  }
}

}  // namespace

// Shared by the archive opening and registry tests: a temporary folder per test, archive images written
// to files there, and a check that every archive a test opened is closed again.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "ArchiveImageBuilder.h"
#include "Vekka/SFile/SFileArchive.h"

namespace VekkaTest {

class ArchiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-vekka-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Kestrune::File::SetErrorChain(nullptr);
    ASSERT_EQ(SFileGetNextOpenArchive(0), 0u) << "an earlier test left an archive open";
  }
  void TearDown() override {
    EXPECT_EQ(SFileGetNextOpenArchive(0), 0u) << "the test left an archive open";
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    Kestrune::File::SetErrorChain(nullptr);
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }
  std::string Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(At(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    return At(name);
  }
  // A small classic archive with three plain files.
  static ArchiveImageBuilder ThreeFiles(uint16_t version = 1) {
    ArchiveImageBuilder b;
    b.SetVersion(version).SetHashCount(8);
    b.AddFile("data\\a.txt", ToBytes("alpha")).AddFile("data\\sub\\b.txt", ToBytes("bravo bravo"));
    b.AddFile("c.bin", Bytes(700, 0x3C));
    return b;
  }

  static System_Vekka::SFileArchive* Peek(ArchiveHandle handle) { return System_Vekka::GetArchivePtr(handle, false); }

  // The newest record's text on this thread's chain ("" when none).
  static std::string LastText() {
    Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain();
    return r && r->text ? r->text : "";
  }

  std::string root_;
};

}  // namespace VekkaTest

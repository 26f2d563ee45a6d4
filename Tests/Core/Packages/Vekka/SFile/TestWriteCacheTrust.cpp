// The write-cache backup is restored only by an open for change, and only when the backup and the
// archive are regular files of one owner, reached without following a link, with a backup that nobody
// else may write. The other user's steps (planting links, backups and FIFOs in a folder everyone may
// write, as an install folder or a medium's folder can be) run as nobody; the archive's owner is root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Support/OtherUser.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

using System_Vekka::kWriteCacheBackupSuffix;
using TestSupport::ShellQuoted;
using VekkaTest::Bytes;

Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const Bytes& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string ChainHead() {
  const Kestrune::File::ErrorRecord* head = Kestrune::File::GetErrorChain();
  return head && head->text ? head->text : "";
}

Bytes Content(uint32_t seed) {
  Bytes out(2500);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>("archive text "[i % 13] + seed);
  return out;
}

class WriteCacheTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    root_ = scratch_.Root();
    shared_ = scratch_.Shared();  // everyone may add names here
    Kestrune::File::SetErrorChain(nullptr);
  }
  void TearDown() override { Kestrune::File::SetErrorChain(nullptr); }

  // An archive of two files (and a listfile), written by this process.
  std::string MakeArchive(const std::string& name) {
    VekkaTest::ArchiveImageBuilder b;
    b.SetVersion(1).SetSectorShift(3).SetHashCount(16);
    b.AddFile("a.txt", Content(1)).AddFile("b.txt", Content(2));
    b.AddFile("(listfile)", VekkaTest::ToBytes("a.txt\r\nb.txt\r\n"));
    const std::string path = shared_ + "/" + name;
    WriteWhole(path, b.Build(), 0644);
    return path;
  }

  // A change that stopped half way: the backup written, the header's signature cleared, no write-back.
  static void LeaveUnfinished(const std::string& path) {
    ArchiveHandle h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &h));
    ASSERT_TRUE(System_Vekka::BeginArchiveWrite(System_Vekka::GetArchivePtr(h, false)));
    ASSERT_TRUE(SFileDiscardArchive(h));
    ASSERT_TRUE(Exists(path + kWriteCacheBackupSuffix));
  }

  // Opens the archive (for change or for reading) and closes it again; the captured standard error
  // in *log.
  static bool Open(const std::string& path, bool forChange, std::string* log = nullptr) {
    Kestrune::File::SetErrorChain(nullptr);
    testing::internal::CaptureStderr();
    ArchiveHandle h = 0;
    const bool opened = SFileOpenArchive(path.c_str(), 0, forChange ? uint32_t{kArchiveOpenForChange} : 0u, &h);
    const std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    if (opened) SFileCloseArchive(h);
    return opened;
  }

  static Bytes LoadA(const std::string& path) {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &h)) return {};
    void* buffer = nullptr;
    uint32_t size = 0;
    Bytes out;
    if (SFileLoadFile(h, "a.txt", &buffer, &size, 0, 0)) {
      out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      Kestrune::Memory::FreePlain(buffer);
    }
    SFileCloseArchive(h);
    return out;
  }

  TestSupport::SharedScratch scratch_;
  std::string root_, shared_;
};

// The writer's own backup: a reader leaves it and says why the archive does not open; the next open
// for change restores the archive, and the backup is gone. Its backup is writable by its owner alone.
TEST_F(WriteCacheTrust, TheWritersOwnBackupIsRestoredByTheNextOpenForChange) {
  const std::string path = MakeArchive("Game.vka");
  const Bytes original = ReadWhole(path);
  const mode_t oldMask = umask(002);  // a user whose files are group-writable by default
  LeaveUnfinished(path);
  umask(oldMask);
  struct stat info {};
  ASSERT_EQ(stat((path + kWriteCacheBackupSuffix).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  const Bytes unfinished = ReadWhole(path);
  ASSERT_NE(unfinished, original);

  EXPECT_FALSE(Open(path, false));
  EXPECT_NE(ChainHead().find("only when it is opened for change"), std::string::npos) << ChainHead();
  EXPECT_EQ(ReadWhole(path), unfinished);
  EXPECT_TRUE(Exists(path + kWriteCacheBackupSuffix));

  std::string log;
  EXPECT_TRUE(Open(path, true, &log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadWhole(path), original);
  EXPECT_FALSE(Exists(path + kWriteCacheBackupSuffix));
  EXPECT_EQ(LoadA(path), Content(1));
}

// A backup of the archive's owner that its group may write is not trusted either.
TEST_F(WriteCacheTrust, ABackupOthersMayWriteIsNotApplied) {
  const std::string path = MakeArchive("Game.vka");
  LeaveUnfinished(path);
  ASSERT_EQ(chmod((path + kWriteCacheBackupSuffix).c_str(), 0664), 0);
  const Bytes unfinished = ReadWhole(path);
  std::string log;
  EXPECT_FALSE(Open(path, true, &log));
  EXPECT_NE(log.find("the backup is writable by its group"), std::string::npos) << log;
  EXPECT_NE(ChainHead().find("unfinished change: the write-cache backup beside the archive was not applied"),
            std::string::npos)
      << ChainHead();
  EXPECT_EQ(ReadWhole(path), unfinished);
  EXPECT_TRUE(Exists(path + kWriteCacheBackupSuffix));
}

// What another user plants beside root's archives is never applied: not when root only reads (lists
// the archive, installs from a medium), and not when root opens it for change. Each case leaves every
// byte where it was, logs why when an open for change met it, and never hangs.
TEST_F(WriteCacheTrust, WhatAnotherUserPlantsIsNeverApplied) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  // A genuine backup's bytes, for nobody to copy: they fit the archives here.
  const std::string model = MakeArchive("model.vka");
  LeaveUnfinished(model);
  const std::string planted = root_ + "/planted.bin";
  std::filesystem::copy_file(model + kWriteCacheBackupSuffix, planted);
  ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
  const std::string secret = root_ + "/secret";
  WriteWhole(secret, Bytes(4096, 0x5A), 0600);

  const std::string nobody = std::to_string(TestSupport::NobodyUid());
  const struct {
    const char* what;
    bool unfinished;     // root's change of the archive stopped half way
    const char* attack;  // nobody's steps; $A is the archive's path, $B its backup's, $P the planted bytes
    bool archiveIsLink;  // the attack put a link in the archive's place
    std::string log;     // what an open for change logs
  } cases[] = {
      {"another user's backup beside an unfinished change", true, "cp \"$P\" \"$B\"", false,
       "the backup is owned by user " + nobody + ", the archive by user 0"},
      {"another user's backup beside an intact medium", false, "cp \"$P\" \"$B\"", false,
       "the backup is owned by user " + nobody + ", the archive by user 0"},
      {"a FIFO at the backup's name", false, "mkfifo \"$B\"", false, "the backup is a FIFO, not a regular file"},
      {"a link at the backup's name", true, "ln -s \"$P\" \"$B\"", false, "the backup is a symbolic link"},
      {"a link to a root-only file at the archive's name", false, "ln -s \"$S\" \"$A\" && cp \"$P\" \"$B\"", true,
       "the archive is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++) + ".vka";
    const std::string path = MakeArchive(name);
    const std::string backup = path + kWriteCacheBackupSuffix;
    if (c.unfinished) {
      LeaveUnfinished(path);
      std::filesystem::remove(backup);
    }
    // The archive's name is free for the link: root would list or change what it finds there.
    if (c.archiveIsLink) std::filesystem::remove(path);
    const Bytes archiveBefore = c.archiveIsLink ? Bytes() : ReadWhole(path);
    const std::string script = std::string("A=") + ShellQuoted(path) + " B=" + ShellQuoted(backup) +
                               " P=" + ShellQuoted(planted) + " S=" + ShellQuoted(secret) + "; " + c.attack;
    ASSERT_EQ(TestSupport::RunAsNobody(script), 0) << script;
    struct stat plantedInfo {};
    ASSERT_EQ(lstat(backup.c_str(), &plantedInfo), 0);
    const Bytes backupBefore = S_ISREG(plantedInfo.st_mode) ? ReadWhole(backup) : Bytes();

    // Root only reads: a listing, or an install from the medium.
    std::string log;
    EXPECT_EQ(Open(path, false, &log), !c.unfinished && !c.archiveIsLink);
    EXPECT_EQ(log, "");
    if (!c.unfinished && !c.archiveIsLink) {
      EXPECT_EQ(LoadA(path), Content(1));
    }
    // Root opens it for change.
    EXPECT_EQ(Open(path, true, &log), !c.unfinished && !c.archiveIsLink);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (c.unfinished) {
      EXPECT_NE(ChainHead().find("was not applied"), std::string::npos) << ChainHead();
    }

    EXPECT_EQ(ReadWhole(secret), Bytes(4096, 0x5A));
    if (!c.archiveIsLink) {
      EXPECT_EQ(ReadWhole(path), archiveBefore);
    }
    ASSERT_EQ(lstat(backup.c_str(), &plantedInfo), 0) << "the planted object stays where it was";
    if (S_ISREG(plantedInfo.st_mode) && !c.archiveIsLink) {
      EXPECT_EQ(ReadWhole(backup), backupBefore);
    }
  }
}

}  // namespace

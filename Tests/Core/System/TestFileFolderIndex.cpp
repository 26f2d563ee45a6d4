// Names found ignoring letter case stay right while the folder changes: through this process's own
// creates, deletes, moves and folder operations, behind its back, and from several threads at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "FileTestUtil.h"

namespace F = Kestrune::File;
using FileTest::TempFolder;

namespace {

class FolderIndex : public TempFolder {
 protected:
  // The type GetPathType reports for a name given in other letter case.
  uint32_t TypeOf(const std::string& name) const { return F::GetPathType(At(name).c_str()); }

  bool Create(const std::string& name) const {
    F::PosixFile* file = nullptr;
    if (!F::Open(At(name).c_str(), F::kOpenCreateAlways | F::kOpenWrite, &file)) return false;
    return F::Close(file);
  }

  std::string ReadUnder(const std::string& name) const {
    F::PosixFile* file = nullptr;
    if (!F::Open(At(name).c_str(), F::kOpenExisting | F::kOpenRead, &file)) return "<missing>";
    std::string out(64, '\0');
    uint32_t count = static_cast<uint32_t>(out.size());
    F::ReadAt(file, out.data(), 0, &count, 0);
    F::Close(file);
    out.resize(count);
    return out;
  }

  // Changes made by someone else are seen through the folder's times, which the system takes from a
  // coarse clock: wait until that clock has moved past the folder's last change, so the next change
  // gets new times (a change within the same tick as the one before cannot be told apart).
  void LetFolderTimesMove(const std::string& folder) const {
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > st.st_mtim.tv_sec || (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec))
        return;
      usleep(500);
    }
  }
};

TEST_F(FolderIndex, OwnChangesAreSeenAtOnce) {
  for (int i = 0; i < 50; ++i) Put("Entry" + std::to_string(i), "x");
  EXPECT_EQ(TypeOf("ENTRY7"), 1u);  // the first miss builds the folder's index
  EXPECT_EQ(TypeOf("new.dat"), 0u);

  ASSERT_TRUE(Create("New.DAT"));
  EXPECT_EQ(TypeOf("new.dat"), 1u) << "a file this process created";
  ASSERT_TRUE(F::CreateDirectory(At("Sub").c_str(), false));
  EXPECT_EQ(TypeOf("SUB"), 2u) << "a folder this process created";

  ASSERT_TRUE(F::Move(At("NEW.dat").c_str(), At("Moved.Dat").c_str()));
  EXPECT_EQ(TypeOf("new.dat"), 0u) << "the old name of a move";
  EXPECT_EQ(TypeOf("moved.dat"), 1u) << "the new name of a move";

  ASSERT_TRUE(F::Delete(At("MOVED.DAT").c_str()));
  EXPECT_EQ(TypeOf("moved.dat"), 0u) << "a deleted file";
  ASSERT_TRUE(F::RemoveDirectory(At("sub").c_str()));
  EXPECT_EQ(TypeOf("sub"), 0u) << "a removed folder";
  EXPECT_FALSE(Exists("Sub"));

  // A create under a name that exists in other case still opens that file, after all of the above.
  Put("Keep.txt", "kept");
  EXPECT_EQ(TypeOf("KEEP.TXT"), 1u);
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("keep.TXT").c_str(), F::kOpenWrite, &file));
  F::Close(file);
  EXPECT_FALSE(Exists("keep.TXT"));
  EXPECT_EQ(Get("Keep.txt"), "kept");
}

TEST_F(FolderIndex, ByteOrderPreferenceFollowsDeletes) {
  Put("b.txt", "lower");
  Put("B.TXT", "upper");
  Put("B.txt", "mixed");
  EXPECT_EQ(ReadUnder("b.TXT"), "upper");  // "B.TXT" sorts first
  EXPECT_EQ(ReadUnder("b.txt"), "lower");  // the exact spelling wins
  ASSERT_TRUE(F::Delete(At("B.TXT").c_str()));
  EXPECT_EQ(ReadUnder("b.TXT"), "mixed");
  ASSERT_TRUE(F::Delete(At("B.txt").c_str()));
  ASSERT_TRUE(F::Delete(At("b.txt").c_str()));
  EXPECT_EQ(ReadUnder("b.TXT"), "<missing>");
}

TEST_F(FolderIndex, ChangesBehindItsBackAreSeen) {
  Put("Old.txt", "old");
  EXPECT_EQ(TypeOf("OLD.TXT"), 1u);
  EXPECT_EQ(TypeOf("OUTSIDE.TXT"), 0u);

  LetFolderTimesMove(root_);
  Put("Outside.txt", "made by someone else");
  EXPECT_EQ(TypeOf("OUTSIDE.TXT"), 1u) << "a file another program created";

  LetFolderTimesMove(root_);
  ASSERT_EQ(unlink(At("Old.txt").c_str()), 0);
  EXPECT_EQ(TypeOf("OLD.TXT"), 0u) << "a file another program deleted";

  LetFolderTimesMove(root_);
  ASSERT_EQ(rename(At("Outside.txt").c_str(), At("Renamed.txt").c_str()), 0);
  EXPECT_EQ(TypeOf("outside.txt"), 0u);
  EXPECT_EQ(TypeOf("RENAMED.TXT"), 1u) << "a file another program renamed";
}

// Another program removes a name right after the index saw it, often within the same tick of the
// folder's clock (its times then stay as they were): the removed name must not stop an exclusive
// create under other letter case.
TEST_F(FolderIndex, NamesRemovedBehindItsBackWithinOneTick) {
  for (int i = 0; i < 300; ++i) {
    const std::string name = "Gone" + std::to_string(i) + ".txt";
    Put(name, "x");
    ASSERT_EQ(TypeOf("GONE" + std::to_string(i) + ".TXT"), 1u);
    ASSERT_EQ(unlink(At(name).c_str()), 0);
    F::PosixFile* file = nullptr;
    const uint32_t exclusive = F::kOpenExclusive | F::kOpenCreateAlways | F::kOpenWrite;
    ASSERT_TRUE(F::Open(At("gone" + std::to_string(i) + ".TXT").c_str(), exclusive, &file)) << i;
    F::Close(file);
  }
}

TEST_F(FolderIndex, AFolderReplacedUnderTheSameNameIsReadAgain) {
  std::filesystem::create_directory(At("Data"));
  Put("Data/First.bin", "1");
  EXPECT_EQ(TypeOf("data/FIRST.BIN"), 1u);
  LetFolderTimesMove(At("Data"));
  std::filesystem::remove_all(At("Data"));
  std::filesystem::create_directory(At("Data"));
  Put("Data/Second.bin", "2");
  EXPECT_EQ(TypeOf("data/FIRST.BIN"), 0u);
  EXPECT_EQ(TypeOf("DATA/second.bin"), 1u);
}

// More folders than the indexes kept: the oldest go and are read again when next used.
TEST_F(FolderIndex, ManyFolders) {
  constexpr int kFolders = 80;
  for (int i = 0; i < kFolders; ++i) {
    std::filesystem::create_directory(At("D" + std::to_string(i)));
    Put("D" + std::to_string(i) + "/Name.TXT", std::to_string(i));
  }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = "d" + std::to_string(i);
      ASSERT_EQ(ReadUnder(folder + "/name.txt"), std::to_string(i)) << folder;
      ASSERT_TRUE(Create("D" + std::to_string(i) + "/Round" + std::to_string(round)));
      ASSERT_EQ(TypeOf(folder + "/ROUND" + std::to_string(round)), 1u) << folder;
    }
}

// Writers create files in one folder while readers look names up under other case (ThreadSanitizer
// runs this too): every file is found once its create has returned, none before.
TEST_F(FolderIndex, ReadersAgainstWriters) {
  for (int i = 0; i < 200; ++i) Put("Seed" + std::to_string(i), "s");
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 150;
  std::atomic<int> created[kWriters];
  for (auto& c : created) c.store(0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!Create("W" + std::to_string(w) + "-File" + std::to_string(i))) wrong.fetch_add(1);
        created[w].store(i + 1);
        if (i % 10 == 0 && !F::Delete(At("Seed" + std::to_string(w * 50 + i / 10)).c_str())) wrong.fetch_add(1);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int w = 0; w < kWriters; ++w) {
          const int done = created[w].load();
          if (done > 0 && TypeOf("w" + std::to_string(w) + "-FILE" + std::to_string(done - 1)) != 1u)
            wrong.fetch_add(1);
          if (TypeOf("w" + std::to_string(w) + "-FILE" + std::to_string(kPerWriter + 5)) != 0u) wrong.fetch_add(1);
        }
      }
    });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(wrong.load(), 0);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i)
      ASSERT_EQ(TypeOf("W" + std::to_string(w) + "-FILE" + std::to_string(i)), 1u) << w << " " << i;
  EXPECT_EQ(TypeOf("SEED0"), 0u);
  EXPECT_EQ(TypeOf("SEED14"), 0u);
  EXPECT_EQ(TypeOf("SEED15"), 1u);
}

}  // namespace

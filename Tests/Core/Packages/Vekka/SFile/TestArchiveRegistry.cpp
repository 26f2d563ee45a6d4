// The registry of open archives: handles, search order, references and uses, closing, the pre-close
// callback, and concurrent opens and closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/ArchiveOpenFixture.h"

using namespace VekkaTest;
using System_Vekka::SFileArchive;

namespace {

// The enumeration behind Listed() takes no scope, so it sees whatever is open at that moment. A
// test that expects an empty list must first drop every open and every reference it took itself.
class ArchiveRegistry : public ArchiveFileTest {
 protected:
  void SetUp() override {
    ArchiveFileTest::SetUp();
    path_ = Write("reg.vka", ThreeFiles().Build());
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed open is therefore recorded and the test carries on with the handle it got.
  ArchiveHandle Open(int32_t priority = 0, uint32_t flags = 0) {
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileOpenArchive(path_.c_str(), priority, flags, &h));
    return h;
  }
  // Passing 0 asks for the first archive and each handle asks for the one after it, until 0 comes
  // back. An unknown handle also yields 0, so the walk could end early if another thread closed
  // archives meanwhile; call it only once other threads are joined.
  std::vector<ArchiveHandle> Listed() {
    std::vector<ArchiveHandle> out;
    for (ArchiveHandle h = SFileGetNextOpenArchive(0); h; h = SFileGetNextOpenArchive(h)) out.push_back(h);
    return out;
  }
  std::string path_;
};

TEST_F(ArchiveRegistry, SearchOrderIsPriorityThenNewestFirst) {
  // One path opened four times gives four separate entries. Priorities 0, 0, 5 and -3 sort to 5,
  // 0, 0, -3, and the tie at 0 puts the later open first.
  ArchiveHandle older = Open(0), newer = Open(0), high = Open(5), low = Open(-3);
  EXPECT_EQ(Listed(), (std::vector<ArchiveHandle>{high, newer, older, low}));
  // Holds because the declarators above are evaluated left to right, so no other open comes
  // between these two.
  EXPECT_EQ(Peek(newer)->openSequence, Peek(older)->openSequence + 1);
  EXPECT_EQ(SFileGetNextOpenArchive(low), 0u);
  EXPECT_EQ(SFileGetNextOpenArchive(0xDEAD0), 0u);

  // The name lookup ignores case. All four entries share this path, so only the search order
  // decides which handle is returned.
  std::string upper = path_;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(SFileFindOpenArchive(upper.c_str()), high);  // the first in search order
  EXPECT_EQ(SFileFindOpenArchive("nothing"), 0u);
  EXPECT_EQ(SFileFindOpenArchive(nullptr), 0u);
  for (ArchiveHandle h : {older, newer, high, low}) EXPECT_TRUE(SFileCloseArchive(h));
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(ArchiveRegistry, ClosedHandlesAreRefused) {
  ArchiveHandle h = Open();
  ASSERT_TRUE(SFileCloseArchive(h));
  // Empties the chain so that the entry checked below can only come from this lookup.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_EQ(System_Vekka::GetArchivePtr(h, true), nullptr);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);
  EXPECT_EQ(LastText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  ASSERT_NE(Kestrune::File::GetErrorChain(), nullptr);
  EXPECT_EQ(Kestrune::File::GetErrorChain()->category, Kestrune::File::kCategoryArchive);
  EXPECT_FALSE(SFileCloseArchive(h));
  EXPECT_FALSE(SFileDiscardArchive(h));
  EXPECT_FALSE(SFileFlushArchive(h));
  // Filled beforehand to show that a refused call empties the caller's buffer rather than leaving
  // old text in it.
  char name[16] = "stale";
  EXPECT_FALSE(SFileGetArchiveName(h, name, sizeof(name)));
  EXPECT_STREQ(name, "");
  // Handle 0 is "none": null without an error.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_EQ(System_Vekka::GetArchivePtr(0, true), nullptr);
  EXPECT_EQ(Kestrune::File::GetErrorChain(), nullptr);
}

TEST_F(ArchiveRegistry, ArchiveNamesAreCopiedBounded) {
  ArchiveHandle h = Open();
  char small[8];
  // Leaves no terminator in the buffer, so the one found afterwards was written by the call. Eight
  // bytes hold seven characters of the path plus the terminator, and the cut still counts as
  // success.
  memset(small, 'x', sizeof(small));
  EXPECT_TRUE(SFileGetArchiveName(h, small, sizeof(small)));
  EXPECT_EQ(std::string(small), path_.substr(0, 7));
  char untouched[4] = "abc";
  // With size 0 nothing may be written, not even a terminator, yet the call succeeds.
  EXPECT_TRUE(SFileGetArchiveName(h, untouched, 0));
  EXPECT_STREQ(untouched, "abc");
  char full[1024];
  EXPECT_TRUE(SFileGetArchiveDisplayName(h, full, sizeof(full)));
  EXPECT_EQ(std::string(full), path_);
  EXPECT_TRUE(SFileFlushArchive(h));
  EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveRegistry, ClosedBaseStaysWhileItsViewIsOpen) {
  ArchiveHandle base = Open();
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(base, "data", 0, &view));
  SFileArchive* b = Peek(base);
  // One reference belongs to the open and one to the view built on this archive.
  EXPECT_EQ(b->referenceCount.load(), 2u);
  // Closing takes the open count from 1 to 0 and the references from 2 to 1; the view's reference
  // keeps the entry findable by handle.
  ASSERT_TRUE(SFileCloseArchive(base));
  EXPECT_EQ(Peek(base), b);  // still registered, with no open left
  EXPECT_EQ(b->openCount.load(), 0u);
  EXPECT_EQ(b->referenceCount.load(), 1u);
  // The enumeration includes a closed archive that is still referenced, so base and view both
  // appear.
  EXPECT_EQ(Listed().size(), 2u);
  // Closing the view also gives up the last reference to the base, so both entries vanish
  // together.
  ASSERT_TRUE(SFileCloseArchive(view));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(ArchiveRegistry, ReferencesKeepAClosedArchive) {
  ArchiveHandle h = Open();
  SFileArchive* a = System_Vekka::GetArchivePtr(h, true);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(SFileCloseArchive(h));
  EXPECT_EQ(Peek(h), a);
  {
    // The guard adds its own reference to the one held through a, making 2, and gives it back at
    // the end of this block.
    System_Vekka::ArchiveLockGuard guard(h, true);  // a closed archive can still be locked by handle
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard.Locked());
    EXPECT_EQ(a->referenceCount.load(), 2u);
  }
  EXPECT_EQ(a->referenceCount.load(), 1u);
  // This was the last reference, so the archive leaves the registry and a must not be used
  // afterwards.
  EXPECT_TRUE(System_Vekka::ReleaseArchivePtr(a));
  EXPECT_TRUE(Listed().empty());
  EXPECT_FALSE(System_Vekka::ReleaseArchivePtr(nullptr));
}

TEST_F(ArchiveRegistry, LockGuardReassignmentMovesTheReference) {
  ArchiveHandle one = Open(), two = Open();
  System_Vekka::ArchiveLockGuard guard(one, true);
  EXPECT_EQ(Peek(one)->referenceCount.load(), 2u);
  // Reset gives back the lock and reference on the first archive and takes both on the second, so
  // the counts go from 2 and 1 to 1 and 2.
  guard.Reset(two);
  EXPECT_EQ(Peek(one)->referenceCount.load(), 1u);
  EXPECT_EQ(Peek(two)->referenceCount.load(), 2u);
  EXPECT_TRUE(guard.Locked());
  // An unknown handle still lets go of the archive held so far: the guard ends up empty instead of
  // keeping its old target.
  guard.Reset(0xBAD0);
  EXPECT_FALSE(guard);
  EXPECT_EQ(Peek(two)->referenceCount.load(), 1u);
  EXPECT_TRUE(SFileCloseArchive(one));
  EXPECT_TRUE(SFileCloseArchive(two));
}

// One open for change of a file at a time in a process, whichever separator form names it: the
// installer names archives with '\\', and such a name is the same file as its '/' form.
TEST_F(ArchiveRegistry, ASecondOpenForChangeIsRefusedInEitherSeparatorForm) {
  std::string backslashed = path_;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  for (const auto& [first, second] : {std::pair{path_, backslashed}, std::pair{backslashed, path_},
                                      std::pair{backslashed, backslashed}}) {
    SCOPED_TRACE(first + " then " + second);
    ArchiveHandle changing = 0, again = 0, reading = 0;
    ASSERT_TRUE(SFileOpenArchive(first.c_str(), 0, kArchiveOpenForChange, &changing));
    EXPECT_FALSE(SFileOpenArchive(second.c_str(), 0, kArchiveOpenForChange, &again));
    // Opening for reading is allowed while another handle has the file open for change.
    EXPECT_TRUE(SFileOpenArchive(second.c_str(), 0, 0, &reading));
    if (reading) {
      EXPECT_TRUE(SFileCloseArchive(reading));
    }
    // Runs only if the refused open succeeded after all, so that the stray handle does not disturb
    // the next pair.
    if (again) SFileCloseArchive(again);
    // Closing must also give up the claim on the file, because the next pair opens the same file
    // for change again.
    EXPECT_TRUE(SFileCloseArchive(changing));
  }
}

// --- The pre-close callback

std::atomic<int> gCallbacks{0};
std::atomic<int> gBackupDeletes{0};
bool gCallbackResult = true;
// These results live at namespace scope because the callback receives only the archive and has no
// parameter for test state.
bool gCallbackFoundItself = false;

bool CountingCallback(SFileArchive* archive) {
  ++gCallbacks;
  // The write-back can still reach its archive by handle (its open count is 0 by now).
  SFileArchive* self = System_Vekka::GetArchivePtr(archive->Handle(), true);
  gCallbackFoundItself = self == archive && archive->openCount.load() == 0;
  // The lookup took a reference. Without this release the archive would outlive its close, which
  // is what KeepingCallback brings about on purpose.
  System_Vekka::ReleaseArchivePtr(self);
  return gCallbackResult;
}

class PreClose : public ArchiveRegistry {
 protected:
  void SetUp() override {
    ArchiveRegistry::SetUp();
    gCallbacks = 0;
    gBackupDeletes = 0;
    gCallbackResult = true;
    gCallbackFoundItself = false;
    // The seams are shared state, so the previous set is saved before one entry is replaced and
    // put back in TearDown. The replacement only counts calls and deletes nothing.
    saved_ = System_Vekka::GetArchiveSeams();
    System_Vekka::GetArchiveSeams().deleteWriteCacheBackup = [](const char*) { ++gBackupDeletes; };
  }
  void TearDown() override {
    System_Vekka::GetArchiveSeams() = saved_;
    ArchiveRegistry::TearDown();
  }
  System_Vekka::ArchiveSeams saved_;
};

TEST_F(PreClose, RunsOnceAtTheLastReferenceAndReportsItsResult) {
  for (bool result : {true, false}) {
    SCOPED_TRACE(result);
    gCallbacks = 0;
    gBackupDeletes = 0;
    gCallbackResult = result;
    ArchiveHandle h = Open(0, kArchiveOpenForChange);
    Peek(h)->preCloseCallback = &CountingCallback;
    // The close hands back the callback's own result. A false result does not keep the archive
    // open: it is gone from the list in both rounds.
    EXPECT_EQ(SFileCloseArchive(h), result);
    EXPECT_EQ(gCallbacks.load(), 1);
    EXPECT_TRUE(gCallbackFoundItself);
    EXPECT_EQ(gBackupDeletes.load(), result ? 1 : 0);  // a failed write-back keeps its backup
    EXPECT_TRUE(Listed().empty());
  }
}

TEST_F(PreClose, DiscardSkipsTheWriteBack) {
  ArchiveHandle h = Open(0, kArchiveOpenForChange);
  Peek(h)->preCloseCallback = &CountingCallback;
  // Discarding drops the archive with neither the callback nor the deletion of the backup.
  EXPECT_TRUE(SFileDiscardArchive(h));
  EXPECT_EQ(gCallbacks.load(), 0);
  EXPECT_EQ(gBackupDeletes.load(), 0);
  EXPECT_TRUE(Listed().empty());
}

// A reference taken during the write-back keeps the archive; its release frees it without running
// the callback again.
SFileArchive* gKept = nullptr;
bool KeepingCallback(SFileArchive* archive) {
  ++gCallbacks;
  // Deliberately not released here; the test drops this reference later.
  gKept = System_Vekka::GetArchivePtr(archive->Handle(), true);
  return true;
}

TEST_F(PreClose, AReferenceTakenDuringTheWriteBackDefersTheFree) {
  ArchiveHandle h = Open(0, kArchiveOpenForChange);
  Peek(h)->preCloseCallback = &KeepingCallback;
  // Reports success although the archive stays registered, held only by the reference the callback
  // took.
  EXPECT_TRUE(SFileCloseArchive(h));
  ASSERT_EQ(gKept, Peek(h));
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_TRUE(System_Vekka::ReleaseArchivePtr(gKept));
  EXPECT_EQ(gCallbacks.load(), 1);
  EXPECT_EQ(gBackupDeletes.load(), 1);
  EXPECT_TRUE(Listed().empty());
}

// --- IO stacks of open files

TEST_F(ArchiveRegistry, OpenFileSourcesAndStackReferences) {
  ArchiveHandle base = Open();
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(base, "data", 0, &view));
  SFileArchive* a = Peek(base);

  std::string text;
  System_Vekka::AppendOpenFileSource(nullptr, &text);
  IOUnitObject stack{};
  System_Vekka::AppendOpenFileSource(&stack, &text);
  // Added by hand because ClearArchivePtr below gives back one reference on behalf of the stack.
  a->AddReference();  // what an archived file's IO stack holds
  stack.archive = a;
  System_Vekka::AppendOpenFileSource(&stack, &text);
  // This field carries a handle, not a pointer. Once set, the source is named after the view, so
  // the path gains "#data\" at its end.
  stack.requestedArchive = reinterpret_cast<void*>(view);
  System_Vekka::AppendOpenFileSource(&stack, &text);
  EXPECT_EQ(text, "<<Direct File>>\n<<Direct File>>\n" + path_ + "\n" + path_ + "#data\\\n");

  // The base has three references here: its open, the view and the stack. The two closes leave
  // one.
  EXPECT_TRUE(SFileCloseArchive(view));
  EXPECT_TRUE(SFileCloseArchive(base));
  EXPECT_EQ(Peek(base), a);  // the file's stack keeps it
  System_Vekka::ClearArchivePtr(&stack);
  EXPECT_EQ(stack.archive, nullptr);
  EXPECT_TRUE(Listed().empty());
}

TEST_F(ArchiveRegistry, ADetachedFileLeavesNoPointerToItsArchiveBehind) {
  // In an archive with MD5 blocks the validation unit below a file's handler borrows the archive.
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.md5BlockSize = 4096;
  ArchiveHandle h = 0;
  ASSERT_TRUE(SFileCreateArchive(At("md5.vka").c_str(), 0, 0, &h, &params));
  const Bytes data(10000, 0x5A);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileCreateFile(h, "a.bin", uint32_t(data.size()), System_Vekka::kFileCompress, &unit));
  EXPECT_TRUE(SFileWriteFile(unit, data.data(), uint32_t(data.size())));
  EXPECT_TRUE(IOUnit::Release(unit));
  ASSERT_TRUE(SFileCloseArchive(h));

  ASSERT_TRUE(SFileOpenArchive(At("md5.vka").c_str(), 0, 0, &h));
  ASSERT_NE(SFileOpenFile(h, "a.bin", 0, &unit), 0);
  IOUnitObject* file = unit->Object();
  // The unit one level below the file's handler, where the MD5 validator sits.
  IOUnitObject* below = file->handler->unit.Object();
  ASSERT_NE(below->md5Validator, nullptr);
  EXPECT_EQ(below->archive, file->archive);
  // Clearing has to reach down the stack as well. The lower unit's pointer is borrowed and holds
  // no reference, so it would dangle once the archive is freed.
  System_Vekka::ClearArchivePtr(file);
  EXPECT_EQ(file->archive, nullptr);
  EXPECT_EQ(below->archive, nullptr);
  ASSERT_TRUE(SFileCloseArchive(h));
  EXPECT_TRUE(Listed().empty());  // nothing holds the archive any more
  // Released after the archive is gone, so tearing down a detached unit must not need its archive.
  IOUnit::Release(unit);
}

// --- Concurrency (run under ThreadSanitizer as well)

TEST_F(ArchiveRegistry, ConcurrentOpensAndClosesOfOneArchive) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ArchiveHandle h = 0;
        // The thread number serves as priority, so entries from the eight threads land at
        // different places in the search order.
        if (!SFileOpenArchive(path_.c_str(), t, kArchiveOpenLoadTables, &h)) {
          ++failures;
          continue;
        }
        ArchiveHandle view = 0;
        // Every third round, 14 of 40 per thread, also opens a view and loads its tables while
        // other threads open and close.
        if (i % 3 == 0 && SFileOpenArchiveView(h, "data", 0, &view)) {
          SFileArchive* v = System_Vekka::GetArchivePtr(view, true);
          if (!v || !System_Vekka::LoadArchiveTables(v)) ++failures;
          System_Vekka::ReleaseArchivePtr(v);
          if (!SFileCloseArchive(view)) ++failures;
        }
        // The results are ignored since other threads keep changing the list; the calls are there
        // to read the registry during those changes.
        SFileGetNextOpenArchive(0);
        SFileFindOpenArchive(path_.c_str());
        if (!SFileCloseArchive(h)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Listed().empty());
}

// Threads keep taking and dropping references to one handle while it is closed: each either gets the
// archive (and it stays alive until released) or is refused; it is freed exactly once.
TEST_F(ArchiveRegistry, ReferencesRacingTheFinalClose) {
  for (int round = 0; round < 20; ++round) {
    ArchiveHandle h = Open();
    // Holds the threads back until all six exist, so their lookups overlap with the close instead
    // of finishing before it.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          SFileArchive* a = System_Vekka::GetArchivePtr(h, true);
          // Once the handle is refused it stays refused, so the thread stops. This may happen on
          // the first pass if the close wins.
          if (!a) break;
          System_Vekka::ArchiveLockGuard guard(a, true);
          EXPECT_EQ(guard->Handle(), h);
          // The guard lets go first, while the reference in a still keeps the archive alive.
          guard.Release();
          System_Vekka::ReleaseArchivePtr(a);
        }
      });
    }
    go = true;
    // Succeeds even while threads hold references; whichever release comes last frees the archive.
    EXPECT_TRUE(SFileCloseArchive(h));
    // The list can be checked only after the join, because any of the threads may hold the last
    // reference.
    for (auto& thread : threads) thread.join();
    Kestrune::File::SetErrorChain(nullptr);
    EXPECT_TRUE(Listed().empty());
  }
}

}  // namespace

/*
 * Checks the installer's shared run state: eight channel stacks of open archives, the reuse and
 * patch lists, the search list built from them, and the values that a phase end or a reset clears.
 * Most cases push entries with a chosen sequence number, then look at which entry is popped next,
 * whether its handle was closed and what error came back. The sequence decides age across
 * channels, so a test sets the counter before it pushes. Later cases cover the shutdown launch
 * paths, the release of a repack target, the status queue, and threads that read the search list
 * while another thread changes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Engine/InstallerState.h"
#include "Kestrune/Vekka/SFile/SFile.h"

namespace {

using EngineTest::EngineFixture;

class InstallerStateTest : public EngineFixture {
 protected:
  // Pushes on a channel with the counter at the given value.
  void PushAt(uint32_t channel, uint32_t sequence, ArchiveHandle handle) {
    // The pushed entry takes the counter's current value as its sequence, so setting it first lets
    // a test choose how old the entry appears, whatever was pushed before.
    state_.archiveSequence = sequence;
    ASSERT_TRUE(state_.PushArchive(channel, handle));
  }
  // (channel archive sequence) of each pop until the stacks are empty.
  std::vector<uint32_t> PopAllSequences() {
    // The sequence is copied before the pop, because the pop removes the entry that the pointer
    // refers to. A failed pop is reported with EXPECT, since ASSERT cannot be used in a function
    // that returns a value.
    std::vector<uint32_t> sequences;
    while (ArchiveEntry* top = state_.TopArchive()) {
      sequences.push_back(top->sequence);
      EXPECT_EQ(state_.PopArchive().code, StatusOk);
    }
    return sequences;
  }
  // Uses the name query as a probe: it succeeds for an open archive and fails once the handle has
  // been closed. The name itself is ignored.
  static bool IsOpen(ArchiveHandle archive) {
    char name[1024];
    return SFileGetArchiveName(archive, name, sizeof(name));
  }

  // A reference to the state that GetInstallerState hands out, not a copy. Changes outlast the
  // test object, which is why several tests put values back by hand at their end.
  InstallerState& state_ = GetInstallerState();
};

TEST_F(InstallerStateTest, FreshStateHasNothingOpen) {
  // A separate object, so the starting values are seen without anything done to the shared state.
  // Popping an archive from empty stacks is an error, whereas popping a repack target when none is
  // set succeeds.
  InstallerState fresh;
  EXPECT_EQ(fresh.TopArchive(), nullptr);
  const InstallerStatus popped = fresh.PopArchive();
  EXPECT_EQ(popped.code, StatusError);
  EXPECT_EQ(popped.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
  EXPECT_EQ(popped.action.code, kActionGenericError);
  for (uint32_t channel = 0; channel < 8; ++channel) EXPECT_TRUE(fresh.GetArchiveSearchList(channel).empty());
  EXPECT_FALSE(fresh.IsNonfatal());
  EXPECT_EQ(fresh.archiveSequence, 6000u);
  EXPECT_EQ(fresh.passNumber, 0u);
  EXPECT_TRUE(fresh.relaunchAllowed);
  EXPECT_EQ(fresh.GetRepackTarget(), nullptr);
  EXPECT_EQ(fresh.PopRepackTarget().code, StatusOk);
}

TEST_F(InstallerStateTest, PopsComeNewestFirstAcrossChannelsAndTiesGoToTheLowerChannel) {
  // Channel 3 holds 6001 and 6003 with channel 1's 6002 between them, so the expected order needs
  // a comparison across stacks at each pop. Emptying one channel first would give 6003, 6001,
  // 6002. Handle 0 stands for no archive, and popping it succeeds.
  PushAt(3, 6001, 0);
  PushAt(1, 6002, 0);
  PushAt(3, 6003, 0);
  EXPECT_EQ(PopAllSequences(), (std::vector<uint32_t>{6003, 6002, 6001}));

  // Same sequence on channels 5 and 2: channel 2's entry counts as newer.
  PushAt(5, 6010, 0);
  PushAt(2, 6010, 0);
  ASSERT_NE(state_.TopArchive(), nullptr);
  // Both entries carry 6010, so their sequences cannot tell them apart. The addresses show which
  // stack the top came from.
  EXPECT_EQ(state_.TopArchive(), &state_.channelStacks[2].back());
  state_.PopArchive();
  EXPECT_EQ(state_.TopArchive(), &state_.channelStacks[5].back());
  state_.PopArchive();
}

TEST_F(InstallerStateTest, ChannelsOutsideTheEightStacksAreRefused) {
  // Valid channels are 0 to 7, so 8 is the first one refused. A refused push must leave no entry
  // in any stack.
  EXPECT_FALSE(state_.PushArchive(8, 0));
  EXPECT_FALSE(state_.PushArchive(0xFFFFFFFFu, 0));
  EXPECT_EQ(state_.CountChannelArchives(), 0u);
  state_.AddReuseArchive(0);
  // A bad channel sees the reuse and patch archives only.
  EXPECT_EQ(state_.GetArchiveSearchList(9).size(), 1u);
  state_.reuseArchives.clear();
}

TEST_F(InstallerStateTest, PoppingClosesTheArchiveAndReportsAFailedClose) {
  const ArchiveHandle archive = OpenNewArchive("a.vka");
  ASSERT_NE(archive, 0u);
  PushAt(0, 6001, archive);
  EXPECT_EQ(state_.PopArchive().code, StatusOk);
  EXPECT_FALSE(IsOpen(archive));

  // This handle belongs to no open archive, so the close fails and the message has "<unknown>"
  // where a name would stand.
  PushAt(4, 6002, UnknownArchive());
  const InstallerStatus failed = state_.PopArchive();
  EXPECT_EQ(failed.code, StatusError);
  EXPECT_EQ(failed.action.code, kActionGenericError);
  EXPECT_NE(failed.message.find("(InstallerState::PopArchive)"), std::string::npos) << failed.message;
  EXPECT_NE(failed.message.find("<unknown>"), std::string::npos) << failed.message;
  // The entry is gone all the same.
  EXPECT_EQ(state_.TopArchive(), nullptr);
}

TEST_F(InstallerStateTest, SearchListOrderAndWhenItIsRebuilt) {
  state_.AddReuseArchive(UnknownArchive(1));
  state_.AddPatchArchive(UnknownArchive(2));
  PushAt(0, 6001, UnknownArchive(3));
  PushAt(0, 6002, UnknownArchive(4));

  // The list runs from reuse to patch archives and then the channel's own stack, oldest first:
  // 6001 before 6002. Channel 1 has no entries of its own and gets just the first two. The
  // reference is read before another channel is requested.
  const std::vector<ArchiveEntry*>& list0 = state_.GetArchiveSearchList(0);
  ASSERT_EQ(list0.size(), 4u);
  EXPECT_EQ(list0[0]->sequence, kReuseArchiveSequence);
  EXPECT_EQ(list0[1]->sequence, kPatchArchiveSequence);
  EXPECT_EQ(list0[2]->handle, UnknownArchive(3));
  EXPECT_EQ(list0[3]->handle, UnknownArchive(4));
  EXPECT_EQ(state_.GetArchiveSearchList(1).size(), 2u);

  // Asked twice for the same channel without a change: not rebuilt.
  state_.GetArchiveSearchList(0);
  EXPECT_FALSE(state_.searchListStale);
  struct Change {
    const char* what;
    std::function<void()> apply;
    bool makesStale;
  };
  // The order of the rows matters. The push on channel 0 gets 6004, above channel 6's 6003, so the
  // pop in the next row takes channel 0's entry. Were channel 6's entry the newest, the pop would
  // not touch the listed channel.
  const Change changes[] = {
      {"push on another channel", [&] { PushAt(6, 6003, 0); }, false},
      {"push on its own channel", [&] { PushAt(0, 6004, 0); }, true},
      {"pop an entry of its own channel", [&] { state_.PopArchive(); }, true},
      {"add a reuse archive", [&] { state_.AddReuseArchive(0); }, true},
      {"add a patch archive", [&] { state_.AddPatchArchive(0); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // Each change may leave the list stale, so it is rebuilt for channel 0 before the next one.
    // Otherwise a flag left from the previous row could pass for the effect of this one.
    state_.GetArchiveSearchList(0);
    ASSERT_FALSE(state_.searchListStale);
    change.apply();
    EXPECT_EQ(state_.searchListStale, change.makesStale);
  }
  // The stand-in handles are not archives: drop them rather than close them.
  state_.channelStacks[0].clear();
  state_.channelStacks[6].clear();
  state_.reuseArchives.clear();
  state_.patchArchives.clear();
}

TEST_F(InstallerStateTest, EndPhaseClosesEveryChannelArchiveAndResetsTheScopeValues) {
  std::vector<ArchiveHandle> archives;
  // Channels 0 and 7 are the two ends of the valid range, and channel 2 gets two archives so that
  // a stack deeper than one must be emptied.
  const uint32_t channels[] = {0, 2, 2, 7};
  for (int i = 0; i < 4; ++i) {
    archives.push_back(OpenNewArchive("e" + std::to_string(i) + ".vka"));
    PushAt(channels[i], 6001 + i, archives.back());
  }
  PushAt(1, 6005, UnknownArchive());  // fails to close: EndPhase goes on
  state_.sourcePath = "src";
  state_.basePath = "base";
  state_.targetPath = "target";
  state_.passNumber = 3;
  state_.EnterNonfatal();
  state_.writeCacheBackupPath = "t.vka.writeCacheBackup";

  state_.EndPhase();
  EXPECT_EQ(state_.CountChannelArchives(), 0u);
  for (ArchiveHandle archive : archives) EXPECT_FALSE(IsOpen(archive));
  EXPECT_TRUE(state_.sourcePath.empty());
  EXPECT_TRUE(state_.basePath.empty());
  EXPECT_TRUE(state_.targetPath.empty());
  EXPECT_EQ(state_.archiveSequence, 6000u);
  EXPECT_EQ(state_.passNumber, 0u);
  EXPECT_TRUE(state_.IsNonfatal());  // the non-fatal depth survives a phase end
  EXPECT_EQ(state_.writeCacheBackupPath, "t.vka.writeCacheBackup");
  // EndPhase leaves these two values alone, so the test undoes them itself.
  state_.LeaveNonfatal();
  state_.writeCacheBackupPath.clear();
}

// Clearing a list whose second-newest archive does not close: every archive is still closed and
// removed (none stays open into the next run), and the result names the failing list.
TEST_F(InstallerStateTest, ClearingClosesEveryArchiveAndKeepsTheFirstError) {
  // Member pointers let one loop body run the same steps on both lists. The tag keeps the archive
  // file names of the two rounds apart.
  struct Case {
    const char* where;
    const char* tag;
    void (InstallerState::*add)(ArchiveHandle);
    InstallerStatus (InstallerState::*clear)();
    std::vector<ArchiveEntry>* list;
  };
  const Case cases[] = {
      {"(InstallerState::ClearPatchArchives)", "patch", &InstallerState::AddPatchArchive, &InstallerState::ClearPatchArchives,
       &state_.patchArchives},
      {"(InstallerState::ClearReuseArchives)", "reuse", &InstallerState::AddReuseArchive, &InstallerState::ClearReuseArchives,
       &state_.reuseArchives},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // The two handles that cannot be closed sit between two real archives. Stopping at the first
    // failure would leave the oldest open when clearing from the newest end, or the newest open
    // when clearing from the other.
    const ArchiveHandle oldest = OpenNewArchive(std::string("old-") + c.tag + ".vka");
    const ArchiveHandle newest = OpenNewArchive(std::string("new-") + c.tag + ".vka");
    (state_.*c.add)(oldest);
    (state_.*c.add)(UnknownArchive(1));
    (state_.*c.add)(UnknownArchive(2));
    (state_.*c.add)(newest);
    const InstallerStatus result = (state_.*c.clear)();
    EXPECT_EQ(result.code, StatusError);
    EXPECT_NE(result.message.find(c.where), std::string::npos) << result.message;
    EXPECT_TRUE(c.list->empty());
    EXPECT_FALSE(IsOpen(oldest));
    EXPECT_FALSE(IsOpen(newest));
    // The search list holds pointers to entries, so it must be rebuilt once the entries behind
    // them are removed.
    EXPECT_TRUE(state_.searchListStale);
  }
}

TEST_F(InstallerStateTest, ResetEndsTheRunButKeepsRunWideValues) {
  state_.AddReuseArchive(OpenNewArchive("r.vka"));
  state_.AddPatchArchive(OpenNewArchive("p.vka"));
  state_.installPath = "/games/x/";
  state_.uninstallPath = "/games/x/uninstall/";
  state_.uninstallEntries.push_back("<remove_registry_key key=\"k\" value=\"v\" flags=\"0\" />");
  // Set directly to a depth of two with no matching leave calls. Unlike a phase end, Reset must
  // bring it back to zero.
  state_.nonfatalDepth = 2;
  state_.consumedDiskSpace = 12345;
  state_.patchCaption = "caption";
  state_.patchChainMode = 2;
  state_.gamesExplorerGuid = "guid";
  state_.SetLaunchOnShutdownPath("/a/Launcher.app");
  state_.relaunchAllowed = false;
  state_.statusQueue.Push(EngineTest::Error("left over from cancelled jobs"));

  state_.Reset();
  EXPECT_TRUE(state_.reuseArchives.empty());
  EXPECT_TRUE(state_.patchArchives.empty());
  EXPECT_TRUE(state_.installPath.empty());
  EXPECT_TRUE(state_.uninstallPath.empty());
  EXPECT_TRUE(state_.uninstallEntries.empty());
  EXPECT_EQ(state_.nonfatalDepth, 0);
  EXPECT_EQ(state_.consumedDiskSpace, 0u);
  EXPECT_EQ(state_.statusQueue.Size(), 0u);  // stale job statuses never reach the next run
  EXPECT_EQ(state_.patchCaption, "caption");
  EXPECT_EQ(state_.patchChainMode, 2u);
  EXPECT_EQ(state_.gamesExplorerGuid, "guid");
  EXPECT_EQ(state_.shutdownLaunchPath, "/a/Launcher.app");
  EXPECT_FALSE(state_.relaunchAllowed);
  // These values survive Reset by design of the checks above, so they are returned to their
  // starting values by hand.
  state_.patchCaption.clear();
  state_.patchChainMode = 0;
  state_.gamesExplorerGuid.clear();
  state_.SetLaunchOnShutdownPath(nullptr);
  state_.relaunchAllowed = true;
}

TEST_F(InstallerStateTest, LaunchOnShutdownPathForms) {
  struct Case {
    const char* path;
    const char* launch;
    const char* awaited;
  };
  // Backslashes become slashes, and ".patch" goes before the last extension of the file name:
  // "a.b.c" gives "a.b.patch.c". A name without an extension gets it at the end. The dot in the
  // folder "v1.2" does not count as one.
  const Case cases[] = {
      {"/Games/Launcher.app", "/Games/Launcher.app", "/Games/Launcher.patch.app"},
      {"\\Games\\Tools\\Tool", "/Games/Tools/Tool", "/Games/Tools/Tool.patch"},
      {"/Games/v1.2/Tool", "/Games/v1.2/Tool", "/Games/v1.2/Tool.patch"},
      {"/Games/a.b.c", "/Games/a.b.c", "/Games/a.b.patch.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    state_.SetLaunchOnShutdownPath(c.path);
    EXPECT_EQ(state_.shutdownLaunchPath, c.launch);
    EXPECT_EQ(state_.shutdownLaunchPatchPath, c.awaited);
  }
  state_.SetLaunchOnShutdownPath(nullptr);
  EXPECT_TRUE(state_.shutdownLaunchPath.empty());
  EXPECT_TRUE(state_.shutdownLaunchPatchPath.empty());
}

// A recording stand-in for the repack pipeline's release of a target.
std::vector<RepackTarget*> gReleased;
// Returns an error on purpose, so the test can see that the status of the release reaches the
// caller of the pop.
InstallerStatus RecordRelease(RepackTarget* target) {
  gReleased.push_back(target);
  return EngineTest::Error("release failed");
}

TEST_F(InstallerStateTest, RepackTargetIsReleasedOnceByItsPopOrByThePhaseEnd) {
  RepackServices services;
  services.releaseTarget = &RecordRelease;
  SetRepackServices(services);
  gReleased.clear();
  // Made-up addresses that serve only as identities: the recorder stores and compares them and
  // never reads through them.
  auto* first = reinterpret_cast<RepackTarget*>(0x1000);
  auto* second = reinterpret_cast<RepackTarget*>(0x2000);

  state_.SetRepackTarget(first);
  // The target is forgotten even though its release failed. The next pop therefore succeeds
  // without a second release, which the final comparison of the recorded targets confirms.
  EXPECT_EQ(state_.PopRepackTarget().message, "release failed");
  EXPECT_EQ(state_.GetRepackTarget(), nullptr);
  EXPECT_EQ(state_.PopRepackTarget().code, StatusOk);

  state_.SetRepackTarget(second);
  state_.EndPhase();
  EXPECT_EQ(state_.GetRepackTarget(), nullptr);
  EXPECT_EQ(gReleased, (std::vector<RepackTarget*>{first, second}));
  // Puts default services back, so that later tests do not call the recorder.
  SetRepackServices(RepackServices());
}

TEST_F(InstallerStateTest, StatusQueueTryPopKeepsAnActionTheTargetAlreadyHas) {
  InstallerStatusQueue queue;
  InstallerStatus out = EngineTest::Warning("mine", 105);
  EXPECT_FALSE(queue.TryPop(out));  // empty: out untouched
  EXPECT_EQ(out.message, "mine");
  queue.Push(EngineTest::Error("theirs", 104));
  EXPECT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out.code, StatusError);
  EXPECT_EQ(out.message, "theirs");
  // Code and message come from the popped status, but the action stays 105 instead of becoming
  // 104, because the receiving status already had one.
  EXPECT_EQ(out.action.code, 105);
  EXPECT_FALSE(queue.Pop());
}

}  // namespace

namespace {

// Repack inputs on worker threads build and read the search list under the state's mutex while the
// install thread changes the lists: readers always see whole entries of the lists they were built from.
TEST_F(InstallerStateTest, SearchListReadersAgainstAWriter) {
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // Held for the whole walk, not just the request: the list contains pointers to entries
        // that a push or pop on the other thread could move or remove.
        Kestrune::Thread::ScopedLock lock(&state_.mutex);
        // Readers 0 and 2 ask for channel 0 and reader 1 for channel 1, so the list keeps being
        // requested for different channels as well as after changes.
        const std::vector<ArchiveEntry*>& list = state_.GetArchiveSearchList(static_cast<uint32_t>(r % 2));
        for (const ArchiveEntry* entry : list) {
          // The writer creates only counter values from 6001 up, reuse entries, and handles of 0.
          // Anything else would mean that a reader saw an entry that was gone or half written.
          EXPECT_TRUE(entry->sequence >= 6000 || entry->sequence == kReuseArchiveSequence);
          EXPECT_EQ(entry->handle, 0u);
        }
      }
    });
  }
  // Each round pushes, but only odd rounds pop, so the stacks grow by one entry every two rounds
  // while the readers run. Every fifth round also lengthens the reuse list, which is part of both
  // channels' search lists.
  for (int i = 0; i < kRounds; ++i) {
    state_.archiveSequence = 6001 + static_cast<uint32_t>(i);
    state_.PushArchive(static_cast<uint32_t>(i % 3), 0);
    if (i % 5 == 0) state_.AddReuseArchive(0);
    if (i % 2 == 1) state_.PopArchive();
  }
  // Must come before the joins, since the readers loop until they see it.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  Kestrune::Thread::ScopedLock lock(&state_.mutex);
  state_.reuseArchives.clear();
  // Clearing the vector directly bypasses the state's own methods, so the flag is set by hand.
  // Otherwise the search list could be handed out with pointers to the removed entries.
  state_.searchListStale = true;
}

}  // namespace

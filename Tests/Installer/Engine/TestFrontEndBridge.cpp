// The front-end bridge's own answers: threads, the main run loop, installability of folders, the single
// instance and the paths deleted at exit.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "Engine/FrontEndBridge.h"
#include "EngineTestSupport.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Sys/Sync.h"

namespace EngineTest {
namespace {

class FrontEndBridgeTest : public EngineFixture {
 protected:
  FrontEndBridge bridge_;
};

std::atomic<int> gRan{0};
Kestrune::Thread::Event gThreadDone;
void CountAndSignal(uintptr_t argument) {
  gRan.fetch_add(static_cast<int>(argument));
  Kestrune::Thread::SignalEvent(&gThreadDone);
}
int Count(uintptr_t argument) {
  gRan.fetch_add(static_cast<int>(argument));
  return 0;
}

TEST_F(FrontEndBridgeTest, ThreadsAndTheMainRunLoop) {
  gRan = 0;
  Kestrune::Thread::CreateEvent(&gThreadDone);
  ASSERT_TRUE(bridge_.StartThread(&CountAndSignal, 3, "test"));
  Kestrune::Thread::WaitEvent(&gThreadDone);
  EXPECT_EQ(gRan.load(), 3);

  // A loop run by this thread: waiting calls from it run inline, posted ones when the loop runs.
  Kestrune::System::HeadlessRunLoop loop;
  Kestrune::System::RunLoop* previous = Kestrune::System::SetMainRunLoop(&loop);
  EXPECT_TRUE(bridge_.CallOnMainThread(&Count, 10, true));
  EXPECT_EQ(gRan.load(), 13);
  EXPECT_TRUE(bridge_.CallOnMainThread(&Count, 100, false));
  EXPECT_EQ(gRan.load(), 13);
  loop.RunPending(0);
  EXPECT_EQ(gRan.load(), 113);
  Kestrune::System::SetMainRunLoop(previous);
}

TEST_F(FrontEndBridgeTest, FoldersThatCannotTakeAnInstall) {
  const std::string file = At("file");
  { std::ofstream(file) << "x"; }
  struct Case {
    std::string folder;
    int code;
    const char* where;
  };
  const Case cases[] = {
      {At("new/deeper"), StatusOk, ""},
      {ToInstallerPath(At("new")) + "\\", StatusOk, ""},
      {"/usr/local/games", StatusError, "CannotInstallInSystemDirectory"},
      {"/etc", StatusError, "CannotInstallInSystemDirectory"},
      {"\\System\\Library", StatusError, "CannotInstallInSystemDirectory"},
      {"/usrlocal/games", StatusOk, ""},  // not a system folder; its nearest existing folder is "/"
      {"relative/games", StatusError, "(InstallerCanInstallToPath/FSPathMakeRef)"},
      {file + "/inside", StatusOk, ""},  // the nearest existing folder is the file's
  };
  for (const Case& c : cases) {
    const InstallerStatus status = bridge_.CanInstallToPath(c.folder.c_str());
    if (c.code == StatusOk) {
      EXPECT_EQ(status.code, StatusOk) << c.folder << " " << status.message;
      continue;
    }
    EXPECT_EQ(status.code, c.code) << c.folder;
    EXPECT_NE(status.message.find(c.where), std::string::npos) << c.folder << " " << status.message;
  }
}

TEST_F(FrontEndBridgeTest, ASecondInstanceFindsTheFirst) {
  const std::string lock = At("instance.lock");
  SetSingleInstanceLockPathForTesting(lock.c_str());
  EXPECT_FALSE(bridge_.IsAlreadyRunning());
  EXPECT_FALSE(bridge_.IsAlreadyRunning());  // this process holds it already
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReleaseSingleInstanceLockForTesting();  // the child's copy of the descriptor shares the lock
    FrontEndBridge other;
    _exit(other.IsAlreadyRunning() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ReleaseSingleInstanceLockForTesting();
  SetSingleInstanceLockPathForTesting(nullptr);
}

TEST_F(FrontEndBridgeTest, PathsDeletedAtExitFilesFirstLinksNotFollowed) {
  const std::string folder = At("temporary");
  const std::string outside = At("outside");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  { std::ofstream(folder + "/data") << "x"; }
  { std::ofstream(outside + "/keep") << "x"; }
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  // The folder is registered before its contents: it goes only once they are gone.
  EXPECT_EQ(bridge_.DeleteAtExit(folder.c_str()).code, StatusOk);
  bridge_.DeleteAtExit((folder + "/data").c_str());
  bridge_.DeleteAtExit((folder + "/link").c_str());
  DeletePathsRegisteredAtExit();
  struct stat info;
  EXPECT_NE(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(lstat((outside + "/keep").c_str(), &info), 0);
  // The list is forgotten.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  DeletePathsRegisteredAtExit();
  EXPECT_EQ(lstat(folder.c_str(), &info), 0);
}

}  // namespace
}  // namespace EngineTest

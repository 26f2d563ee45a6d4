// A progress element after repacks into plain files: its text reaches the progress sheet only once the
// repacks' install jobs have written every file, while the executing phase goes on queueing the
// operations after it; a text whose jobs failed is never shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/SymbolTable.h"
#include "Installer/Operations/OperationRunSupport.h"
#include "Operations/MessageOperations.h"
#include "Operations/OperationStatus.h"
#include "Repack/InstallJob.h"

namespace {

namespace fs = std::filesystem;

// Records how many bytes the install folder holds when each progress text arrives.
class CountingFrontEnd : public OperationRunTest::MediaFrontEnd {
 public:
  explicit CountingFrontEnd(std::string folder) : folder_(std::move(folder)) {}
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    if (text != nullptr && std::string(text) == "Done copying") {
      uint64_t bytes = 0;
      for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
      }
      bytesAtMessage = bytes;
    }
    MediaFrontEnd::ProgressSheetSetMessage(text, secondText, flag);
  }
  uint64_t bytesAtMessage = 0;

 private:
  std::string folder_;
};

class ProgressAfterRepacks : public OperationRunTest::RunFixture {};

TEST_F(ProgressAfterRepacks, TheTextWaitsForTheJobs) {
  frontEnd_.reset();
  fs::create_directories(Path("Install"));
  CountingFrontEnd counting(Path("Install"));
  GetInstallerState().installPath = Folder("Install");
  GetSymbols().Define("Root", root_);
  const std::string big(300000, 'a');
  const std::string other(200000, 'b');
  MakeArchive("src.vka", {{"big.bin", big}, {"other.bin", other}});
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <archive origin=\"root\" path=\"{Root}/src.vka\" channel=\"0\">\n"
      "    <target location=\"user\">\n"
      "      <repack_into type=\"file\">\n"
      "        <repack type=\"raw\" input0=\"big.bin\" to=\"big.bin\"/>\n"
      "        <repack type=\"raw\" input0=\"other.bin\" to=\"other.bin\"/>\n"
      "        <progress message=\"Done copying\"/>\n"
      "      </repack_into>\n"
      "    </target>\n"
      "  </archive>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_EQ(counting.bytesAtMessage, big.size() + other.size());
  EXPECT_EQ(fs::file_size(Path("Install/big.bin")), big.size());
}

// Opened once; a waiter gives up after a minute, so a phase that holds the operation that would open
// it fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens a gate when it is freed. Held as a job's output, it is freed after the job's own destructor
// has run and the job has left its epoch: what it lets go starts only once the engine no longer counts
// the job among those a progress text waits for. Opened from the job's own destructor, it would let
// the next job fail while the engine still counts this one, and the cancel that follows an error drops
// the texts still waiting.
class OpenWhenFreed : public Kestrune::Jobs::JobData {
 public:
  explicit OpenWhenFreed(Gate* gate) : gate_(gate) {}
  ~OpenWhenFreed() override { gate_->Open(); }

 private:
  Gate* gate_;
};

// An install job that runs once its gate is open, then fails with its status (when that is an error)
// or succeeds; when it is destroyed (the job has ended) it notes its end and, once it has left its
// epoch, opens the next gate, if any.
class GatedJob : public InstallerJob {
 public:
  static constexpr uint32_t kType = Kestrune::Jobs::MakeTag("tgat");
  GatedJob(Gate* gate, InstallerStatus status, Gate* openAtEnd, std::atomic<bool>* ended)
      : InstallerJob(0, 0), gate_(gate), status_(std::move(status)), ended_(ended) {
    if (openAtEnd != nullptr) output = new OpenWhenFreed(openAtEnd);
  }
  ~GatedJob() override {
    if (ended_ != nullptr) ended_->store(true);
  }
  bool Execute() override {
    if (!gate_->Wait()) {
      ReportStatus(FileOperationError("the gate stayed shut"));
      return false;
    }
    if (!status_.IsError()) return true;
    ReportStatus(status_);
    return false;
  }
  uint32_t GetType() const override { return kType; }

 private:
  Gate* gate_;
  InstallerStatus status_;
  std::atomic<bool>* ended_;
};
const InstallJobTypeRegistration registerGated(GatedJob::kType, InstallerJobController::kPoolComputing);

// Queues one gated job as a repack queues its chain: no wait before or after it.
class QueueGatedJob : public FileOperation {
 public:
  QueueGatedJob(Gate* gate, InstallerStatus status, Gate* openAtEnd, std::atomic<bool>* ended)
      : gate_(gate), status_(std::move(status)), openAtEnd_(openAtEnd), ended_(ended) {}
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override {
    Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job> job(new GatedJob(gate_, status_, openAtEnd_, ended_));
    if (!GetInstallerState().jobController.Submit(job)) return FileOperationError("not submitted");
    return GetInstallerEngine().PaceJobs();
  }
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }

 private:
  Gate* gate_;
  InstallerStatus status_;
  Gate* openAtEnd_;
  std::atomic<bool>* ended_;
};

// Opens a gate from the install thread, noting how many texts the progress sheet had by then.
class OpenGate : public FileOperation {
 public:
  OpenGate(Gate* gate, OperationRunTest::MediaFrontEnd* frontEnd, size_t* textsBefore)
      : gate_(gate), frontEnd_(frontEnd), textsBefore_(textsBefore) {}
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override {
    *textsBefore_ = frontEnd_->Messages().size();
    gate_->Open();
    return InstallerStatus();
  }
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }

 private:
  Gate* gate_;
  OperationRunTest::MediaFrontEnd* frontEnd_;
  size_t* textsBefore_;
};

// Notes whether the job before the text had ended when the text arrived.
class WatchingFrontEnd : public OperationRunTest::MediaFrontEnd {
 public:
  explicit WatchingFrontEnd(const std::atomic<bool>* jobEnded) : jobEnded_(jobEnded) {}
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    endedAtText = jobEnded_->load();
    MediaFrontEnd::ProgressSheetSetMessage(text, secondText, flag);
  }
  bool endedAtText = false;

 private:
  const std::atomic<bool>* jobEnded_;
};

// [job A] [progress] [open A's gate] [job B, let go once A has ended]: the operation after the text
// runs while A still waits (the phase does not wait at the text), and the text shows once A has ended
// well, whatever becomes of B.
TEST_F(ProgressAfterRepacks, TheTextWaitsForTheJobsBeforeItAndNothingElseDoes) {
  struct Case {
    const char* what;
    bool failBefore;
    bool failAfter;
    bool shown;
  };
  for (const Case& c : {Case{"all jobs succeed", false, false, true},
                        Case{"the job before the text fails", true, false, false},
                        Case{"a job after the text fails", false, true, true}}) {
    SCOPED_TRACE(c.what);
    GetInstallerState().jobController.CreatePools(2);
    std::atomic<bool> aEnded{false};
    frontEnd_.reset();
    WatchingFrontEnd watching(&aEnded);
    Gate gateA, gateB;
    size_t textsWhenOpened = 99;
    InstallerEngine& engine = GetInstallerEngine();
    engine.Clear();
    const InstallerStatus failure = FileOperationError("the job failed");
    engine.Add(new QueueGatedJob(&gateA, c.failBefore ? failure : InstallerStatus(), &gateB, &aEnded));
    auto* progress = new ProgressMessage();
    progress->message = "After job A";
    engine.Add(progress);
    engine.Add(new OpenGate(&gateA, &watching, &textsWhenOpened));
    engine.Add(new QueueGatedJob(&gateB, c.failAfter ? failure : InstallerStatus(), nullptr, nullptr));
    InstallerStatusList errors;
    EXPECT_EQ(engine.Execute(errors), !c.failBefore && !c.failAfter);
    EXPECT_EQ(textsWhenOpened, 0u);
    const std::vector<std::string> texts = watching.Messages();
    if (c.shown) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], "After job A");
      EXPECT_TRUE(watching.endedAtText);
    } else {
      EXPECT_TRUE(texts.empty());
    }
    for (const InstallerStatus& error : errors) EXPECT_NE(error.message.find("the job failed"), std::string::npos);
    engine.Clear();
  }
}

}  // namespace

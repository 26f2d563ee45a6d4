// The repack operation's attributes, validation, estimates and immediate converters, and the write
// job on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "Engine/FrontEndBridge.h"
#include "Kestrune/Sys/Hash.h"
#include "RepackTestSupport.h"
#include "Repack/InstallJobs.h"
#include "Repack/Repack.h"

namespace {

using RepackTest::Bytes;
using RepackTest::RecordingTarget;

// Builds a repack from name and value pairs, as the file list gives them. The object comes back
// even when Create reports an error in status, so the tests can look at what a refused attribute
// left behind. The caller owns it.
std::unique_ptr<Repack> MakeRepack(std::vector<const char*> attributes, InstallerStatus* status) {
  // The null ends the list Create reads. The vector is taken by value, so the caller's own list,
  // such as a table row used again in a message, does not grow.
  attributes.push_back(nullptr);
  FileOperation* op = nullptr;
  *status = Repack::Create(op, attributes.data());
  return std::unique_ptr<Repack>(static_cast<Repack*>(op));
}

class RepackOperation : public RepackTest::RepackFixture {};

TEST_F(RepackOperation, AttributesAndValidation) {
  struct Case {
    const char* name;
    std::vector<const char*> attributes;
    // The two codes are independent: "two types" fails in Create yet validates, while "unknown
    // attribute" fails in both.
    int createCode;
    int validateCode;
    const char* validateMessage;
  } cases[] = {
      {"input0 alone, no size", {"input0", "a\\b.txt"}, StatusOk, StatusWarning, "No size was given for \"a/b.txt\". (Repack::Validate)"},
      {"patch with one input", {"type", "patch", "input0", "a", "size", "1"}, StatusOk, StatusError,
       "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
      {"patch with two inputs", {"type", "patch", "input0", "a", "input1", "b", "size", "1"}, StatusOk, StatusOk, ""},
      {"input2 does not count", {"type", "patch", "input0", "a", "input2_channel0", "c", "size", "1"}, StatusOk, StatusError,
       "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
      {"deletemarker with an input", {"type", "deletemarker", "input0", "a", "size", "1"}, StatusOk, StatusError,
       "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
      {"deletemarker without inputs", {"type", "deletemarker", "size", "0"}, StatusOk, StatusOk, ""},
      {"unknown type keeps its letter case", {"type", "Raw", "input0", "a", "size", "1"}, StatusError, StatusOk, ""},
      {"two types", {"type", "raw", "type", "ogg", "input0", "a", "size", "1"}, StatusError, StatusOk, ""},
      {"unknown attribute", {"input8", "a"}, StatusError, StatusError, ""},
  };
  for (const Case& c : cases) {
    InstallerStatus status;
    std::unique_ptr<Repack> repack = MakeRepack(c.attributes, &status);
    // A failed Create must still yield an object, because Validate is called on it below whatever
    // createCode says.
    ASSERT_NE(repack, nullptr) << c.name;
    EXPECT_EQ(status.code, c.createCode) << c.name << ": " << status.message;
    const InstallerStatus validated = repack->Validate();
    EXPECT_EQ(validated.code, c.validateCode) << c.name << ": " << validated.message;
    // An empty expected text means the message is not compared, which is how "unknown attribute"
    // can expect an error code without stating its wording.
    if (*c.validateMessage) {
      EXPECT_EQ(validated.message, c.validateMessage) << c.name;
    }
    // Just errors carry the generic error action here; the warning for a missing size is left out
    // of this check.
    if (validated.code == StatusError) {
      EXPECT_EQ(validated.action.code, kActionGenericError) << c.name;
    }
  }
}

TEST_F(RepackOperation, SetterDetails) {
  InstallerStatus status;
  std::unique_ptr<Repack> repack = MakeRepack({"type", "Raw"}, &status);
  EXPECT_EQ(status.message, "Unrecognized attribute \"Raw\". (AttributeParser::Parse)");
  // Type names are matched with their letter case: "Raw" leaves the converter unset, where "raw"
  // below sets one.
  EXPECT_EQ(repack->converter, nullptr);

  repack = MakeRepack({"type", "raw", "type", "ogg"}, &status);
  EXPECT_EQ(status.message, "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  // The second type is refused and the first stays in force: the converter is still the
  // pass-through that "raw" made, not one for "ogg".
  EXPECT_NE(dynamic_cast<PassthroughConverter*>(repack->converter.get()), nullptr);

  // The last attribute of an input wins; input1 reads from channel 1.
  repack = MakeRepack({"input0_channel3", "x", "from", "y", "input1", "z", "input7_channel5", "w"}, &status);
  // "from" is another name for input 0. It replaces both parts of what "input0_channel3" set: the
  // path goes from x to y and the channel from 3 back to 0.
  EXPECT_EQ(repack->paths[0], "y");
  EXPECT_EQ(repack->channels[0], 0u);
  EXPECT_EQ(repack->channels[1], 1u);
  EXPECT_EQ(repack->paths[7], "w");
  EXPECT_EQ(repack->channels[7], 5u);
  // Index 7 was accepted above, so 7 is the last valid input and 8 the first one refused.
  EXPECT_EQ(repack->SetPathAndChannelForInput("p", 8, 0).message, "Invalid input index 8. (Repack::SetPathAndChannelForInput)");
  EXPECT_EQ(repack->SetPathAndChannelForInput("p", 0, 9).message, "Invalid channel 9. (Repack::SetPathAndChannelForInput)");
  EXPECT_EQ(repack->SetMD5ForInput("00", 8).message, "Invalid input index 8. (Repack::SetMD5ForInput)");

  // Sizes are parsed leniently into 32 bits. A trailing "?" marks an estimate, "-1" becomes
  // 0xFFFFFFFF, and 5,000,000,000 wraps to 5,000,000,000 - 4,294,967,296 = 705,032,704. Text
  // without digits gives 0.
  struct SizeCase {
    const char* text;
    uint32_t size;
    bool estimated;
  } sizes[] = {{"100?", 100, true}, {"-1", 0xFFFFFFFFu, false}, {"5000000000", 705032704u, false}, {"abc", 0, false}, {"", 0, false}};
  // One repack takes all the sizes in turn, so "-1" coming after "100?" also shows that a new size
  // clears the estimated mark.
  for (const SizeCase& c : sizes) {
    // The status is fine for text that is no number too, so a caller learns nothing from it about
    // a bad size.
    EXPECT_EQ(repack->SetSize(c.text).code, StatusOk);
    EXPECT_EQ(repack->size, c.size) << c.text;
    EXPECT_EQ(repack->sizeEstimated, c.estimated) << c.text;
  }

  // A digest that is not 32 digits long is accepted without an error but stores nothing: the entry
  // still equals an empty RepackMD5.
  EXPECT_EQ(repack->SetMD5ForInput("0a1B", 2).code, StatusOk);
  EXPECT_EQ(repack->md5s[2], RepackMD5{});
  // Each byte of this digest holds its own index, in mixed letter case, so byte 15 must read 0x0F
  // and byte 11 must read 0x0B.
  EXPECT_EQ(repack->SetMD5ForInput("000102030405060708090a0B0c0D0e0F", 2).code, StatusOk);
  EXPECT_EQ(repack->md5s[2][15], 0x0F);
  EXPECT_EQ(repack->md5s[2][11], 0x0B);
}

TEST_F(RepackOperation, EstimatesFromTheConverterAndTheTarget) {
  RecordingTarget target;
  // A size of 1000 shows the factors: "ogg" needs 1.9 times its size on disk and weighs 18 per
  // byte, "vkacopy" needs its size and weighs 0.2 per byte. The unknown size "-1" counts as one
  // byte with weight 1, not as 4 GiB.
  struct Case {
    const char* type;
    const char* size;
    uint64_t disk;
    float weight;
  } cases[] = {
      {"ogg", "1000", 1900, 18000.0f},
      {"vkacopy", "1000", 1000, 200.0f},
      {"raw", "-1", 1, 1.0f},
  };
  for (const Case& c : cases) {
    InstallerStatus status;
    std::unique_ptr<Repack> repack = MakeRepack({"type", c.type, "input0", "a", "size", c.size}, &status);
    // The previous round left the target set, so it is taken away again before the two refusals
    // are checked.
    GetInstallerState().SetRepackTarget(nullptr);
    EXPECT_EQ(repack->CalculateDiskSpaceAndInstallDuration().message,
              "Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)");
    EXPECT_EQ(repack->Execute().message, "Repack target was unspecified. (Repack::Execute)");
    GetInstallerState().SetRepackTarget(&target);
    ASSERT_EQ(repack->CalculateDiskSpaceAndInstallDuration().code, StatusOk);
    EXPECT_EQ(repack->diskSize, c.disk) << c.type;
    EXPECT_FLOAT_EQ(repack->weight, c.weight) << c.type;
  }
  // The installer state holds a plain pointer to the local target, which must be gone before the
  // target is.
  GetInstallerState().SetRepackTarget(nullptr);
}

TEST_F(RepackOperation, ImmediateConvertersWriteThroughTheTarget) {
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  InstallerStatus status;
  std::unique_ptr<Repack> empty = MakeRepack({"type", "emptyfile", "to", "Empty.txt", "size", "0"}, &status);
  ASSERT_EQ(empty->Validate().code, StatusOk);
  EXPECT_EQ(empty->GetExecutionFlags(), ExecutionFlagWaitBefore);
  // Its progress and its count are its jobs' and its target's, never its own.
  GetInstallerState().executedOperations = 4;
  bool pushed = false;
  empty->AdvanceProgress(pushed);
  // The count was set to 4 rather than 0, so both an increment and a reset would show in the check
  // below.
  empty->CountOperation();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(GetInstallerState().executedOperations, 4u);
  GetInstallerState().executedOperations = 0;
  EXPECT_EQ(empty->Execute().code, StatusOk);
  // An empty file is opened and closed with no write between, which is enough to create it.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"open Empty.txt", "close Empty.txt"}));

  // A target without an archive cannot take a delete marker.
  std::unique_ptr<Repack> marker = MakeRepack({"type", "deletemarker", "to", "Gone.txt", "size", "0"}, &status);
  // Validation does not look at the target, so the marker passes here and is refused only when
  // Execute asks the target for its archive.
  ASSERT_EQ(marker->Validate().code, StatusOk);
  const InstallerStatus refused = marker->Execute();
  EXPECT_EQ(refused.code, StatusError);
  EXPECT_EQ(refused.message, "Current target is not an VKA archive. (RepackTarget::GetVKAArchive)");
  GetInstallerState().SetRepackTarget(nullptr);
}

// WriteBuffer closes the file only after a clean write. A warning counts as a failure here and
// aborts the file, and the write's code is what the caller gets. When the open itself fails there
// is no file to close or abort, so neither call is made.
TEST_F(RepackOperation, WriteBufferAbortsAfterAWarningOrAnError) {
  const uint8_t bytes[3] = {1, 2, 3};
  struct Case {
    const char* name;
    InstallerStatus open;
    InstallerStatus write;
    std::vector<std::string> calls;
    int code;
  } cases[] = {
      {"written", InstallerStatus(), InstallerStatus(), {"open f", "write f", "close f"}, StatusOk},
      {"write warns", InstallerStatus(), InstallerStatus(StatusWarning, "w", InstallerStatus::Action()),
       {"open f", "write f", "abort f"}, StatusWarning},
      {"write fails", InstallerStatus(), InstallerStatus("bad"), {"open f", "write f", "abort f"}, StatusError},
      {"open fails", InstallerStatus("no"), InstallerStatus(), {"open f"}, StatusError},
  };
  for (const Case& c : cases) {
    // A fresh target for each case, since its list of calls only grows.
    RecordingTarget target;
    target.openStatus = c.open;
    target.writeStatus = c.write;
    EXPECT_EQ(Converter::WriteBuffer(&target, bytes, 3, "f", "", "").code, c.code) << c.name;
    EXPECT_EQ(target.calls, c.calls) << c.name;
  }
}

// A front end that records the progress messages it is sent.
class RecordingBridge : public FrontEndBridge {
 public:
  // Both texts must be non-null, as strings are built from them. There is no lock around the list,
  // which is enough while the jobs run on the test's own thread.
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t) override {
    messages.push_back(std::string(text) + "|" + secondText);
  }
  std::vector<std::string> messages;
};

class WriteJobTest : public RepackTest::RepackFixture {
 protected:
  void SetUp() override {
    RepackTest::RepackFixture::SetUp();
    // The earlier bridge is kept so that TearDown can put it back before bridge_ is destroyed with
    // the fixture.
    previous_ = SetFrontEndBridge(&bridge_);
  }
  void TearDown() override {
    SetFrontEndBridge(previous_);
    RepackTest::RepackFixture::TearDown();
  }
  // Runs one write job of data on this thread.
  bool Run(WriteJob& job, const Bytes& data) {
    // Input 0 says where to write and input 1 holds the bytes. Both are handed over to the job,
    // and nothing here deletes them.
    job.SetInput(0, new RepackTargetData(&target_));
    auto* buffer = new ManagedBuffer(uint32_t(data.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(buffer->data, data.data(), data.size());
    job.SetInput(1, buffer);
    return job.Execute();
  }

  // Shared by all the runs of one test, so its calls and files add up over several jobs.
  RecordingTarget target_;
  RecordingBridge bridge_;
  FrontEndBridge* previous_ = nullptr;
};

// Builds an MD5 list image in memory: six 32-bit words, then count digests of 16 bytes. Digest n
// is filled with the byte 0xA0 + n, so a test can tell from one byte which digest it is looking
// at.
Bytes DigestList(uint32_t key, uint32_t count) {
  Bytes out;
  auto put = [&out](uint32_t v) {
    // Least significant byte first: 4096 is put as 00 10 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(0);
  put(1);
  put(count);
  put(key);
  put(0);
  put(count);
  for (uint32_t i = 0; i < count * 16; ++i) out.push_back(uint8_t(0xA0 + i / 16));
  return out;
}

TEST_F(WriteJobTest, DigestsOfTheMD5ListFollowTheBytesAndCountInTheSizeCheck) {
  const Bytes list = DigestList(4096, 3);
  ASSERT_TRUE(GetMD5List().ParseImage(list.data(), list.size()));
  const Bytes data = RepackTest::Random(100, 1);
  // The 4096 is the key the list was built with, which picks its digests; the other tests pass -1
  // and get none. The 100 is the size of the data without them.
  WriteJob job("Data\\x.bin", "src", "", 0, 0.0f, 4096, 100);
  ASSERT_TRUE(Run(job, data));
  const RecordingTarget::File& written = target_.files["Data\\x.bin"];
  // 100 bytes of data and 3 digests of 16 bytes make 148.
  ASSERT_EQ(written.data.size(), 148u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), written.data.begin()));
  // Byte 100 is the first of digest 0 and byte 147 the last of digest 2, so all three follow the
  // data in order.
  EXPECT_EQ(written.data[100], 0xA0);
  EXPECT_EQ(written.data[147], 0xA2);
  EXPECT_TRUE(written.closed);
  EXPECT_TRUE(DrainStatuses().empty());
}

TEST_F(WriteJobTest, ASizeMismatchWritesNothingAndLeavesALogLine) {
  WriteJob job("Data\\x.bin", "src.bin", "", 0, 0.5f, -1, 99);
  // A size mismatch is no failure of the job: it returns true and adds no status, and the log line
  // is the only trace that the file was skipped.
  EXPECT_TRUE(Run(job, RepackTest::Random(100, 1)));
  EXPECT_TRUE(target_.calls.empty());
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_NE(InstallLog::Get().GetEntries().find(
                "WARNING: writing file Data\\x.bin to src.bin. Expected size to be 99 bytes but actual was 100 bytes."),
            std::string::npos);
  // The weight of 0.5 is not added for a file that was not written.
  EXPECT_FLOAT_EQ(GetProgressRangeStack().GetPosition(), 0.0f);
}

TEST_F(WriteJobTest, ProgressMovesByTheWeightAndNamesTheFilesLastPart) {
  // An expected size of 0xFFFFFFFF switches the size check off, so ten bytes go through.
  WriteJob weighted("Data\\Sub\\file.txt", "", "", 0, 0.25f, -1, 0xFFFFFFFFu);
  ASSERT_TRUE(Run(weighted, Bytes(10, 1)));
  EXPECT_FLOAT_EQ(GetProgressRangeStack().GetPosition(), 0.25f);
  EXPECT_EQ(bridge_.messages, (std::vector<std::string>{"file.txt|{Installing%s}"}));
  WriteJob unweighted("other.txt", "", "", 0, 0.0f, -1, 0xFFFFFFFFu);
  ASSERT_TRUE(Run(unweighted, Bytes(10, 1)));
  EXPECT_FLOAT_EQ(GetProgressRangeStack().GetPosition(), 0.25f);
  // A job of weight 0 neither moves the progress nor shows its name, so the one message is still
  // the first job's.
  EXPECT_EQ(bridge_.messages.size(), 1u);
}

// A failed open leaves nothing to close. A failed write still closes the file, where WriteBuffer
// would abort it. A target that tolerates failures turns the status into a log line.
TEST_F(WriteJobTest, FailuresAreStatusesOrWarningsByTheTarget) {
  struct Case {
    const char* name;
    bool tolerates;
    InstallerStatus open;
    InstallerStatus write;
    std::vector<std::string> calls;
    size_t statuses;
    bool logged;
  } cases[] = {
      {"open fails", false, InstallerStatus("open failed"), InstallerStatus(), {"open f"}, 1, false},
      {"write fails", false, InstallerStatus(), InstallerStatus("write failed"), {"open f", "write f", "close f"}, 1, false},
      {"write fails, tolerated", true, InstallerStatus(), InstallerStatus("write failed"), {"open f", "write f", "close f"}, 0, true},
  };
  for (const Case& c : cases) {
    RecordingTarget target;
    target.tolerates = c.tolerates;
    target.openStatus = c.open;
    target.writeStatus = c.write;
    GetInstallerState().SetRepackTarget(&target);
    // Otherwise the text "write failed" of one case could be found in the log by the next.
    InstallLog::Get().Clear();
    WriteJob job("f", "", "", 0, 0.0f, -1, 0xFFFFFFFFu);
    job.SetInput(0, new RepackTargetData(&target));
    job.SetInput(1, new ManagedBuffer(4));
    // The job reports failure even when the target tolerates it; tolerance changes only where the
    // failure is recorded.
    EXPECT_FALSE(job.Execute()) << c.name;
    EXPECT_EQ(target.calls, c.calls) << c.name;
    EXPECT_EQ(DrainStatuses().size(), c.statuses) << c.name;
    EXPECT_EQ(InstallLog::Get().GetEntries().find("write failed") != std::string::npos, c.logged) << c.name;
    GetInstallerState().SetRepackTarget(nullptr);
  }
}

// The ranges of a file written in ranges come in any order (they decode and compress side by side) and
// are written in order, each held until the ones ahead of it are in. The CRC-32 of ranges decoded on
// the computing pool adds up range by range and is checked before the last one is written: a file
// that does not match fails as a decode does and is closed unfinished, its last range unwritten.
TEST_F(WriteJobTest, RangesAreWrittenInOrderAndTheirDecodedBytesChecked) {
  const Bytes data = RepackTest::Random(3000, 9);
  const uint32_t crc = Kestrune::Hash::CRC32(0, data.data(), data.size());
  struct Case {
    const char* what;
    uint32_t recorded;
    bool written;
  } cases[] = {{"the source's CRC", crc, true}, {"another CRC", crc ^ 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTarget target;
    // The three range jobs share this one slot, which keeps the held ranges and the running CRC
    // between them. The reference here keeps it alive after each job is gone.
    Kestrune::Jobs::RefPtr<RepackTargetData> slot(new RepackTargetData(&target));
    slot->decodedSource = new HSFileJobData();
    slot->decodedSource->digests.hasCRC = true;
    slot->decodedSource->digests.crc = c.recorded;
    const uint32_t order[] = {2, 0, 1};
    std::vector<std::vector<std::string>> callsAfter;
    for (uint32_t index : order) {
      WriteJob job("f", "", "", 0, 0.0f, -1, 0xFFFFFFFFu);
      job.SetRange(index, 3, uint32_t(data.size()));
      auto* range = new DecodedRange(1000);
      std::memcpy(range->data, data.data() + index * 1000, 1000);
      // Each range carries the CRC of its own 1000 bytes, started from 0. The three have to be
      // combined in file order, not in the order they arrive, to give the CRC of all 3000.
      range->crc = Kestrune::Hash::CRC32(0, range->data, 1000);
      job.SetInput(0, slot.Get());
      job.SetInput(1, range);
      job.Execute();
      callsAfter.push_back(target.calls);
    }
    // Range 2 waits for range 0; range 1 writes itself and then range 2.
    EXPECT_TRUE(callsAfter[0].empty());
    // Range 0 opens the file and is written at once. Range 2 stays held, as range 1 is still to
    // come.
    EXPECT_EQ(callsAfter[1], (std::vector<std::string>{"open f", "write f"}));
    const std::vector<std::string> whole = {"open f", "write f", "write f", "write f", "close f"};
    const std::vector<std::string> unfinished = {"open f", "write f", "write f", "close f"};
    // With the wrong CRC, ranges 0 and 1 are already written when the sum is found not to match.
    // Range 2 is dropped and the file is closed 1000 bytes short.
    EXPECT_EQ(target.calls, c.written ? whole : unfinished);
    EXPECT_EQ(target.files["f"].data == data, c.written);
    const std::vector<InstallerStatus> statuses = DrainStatuses();
    EXPECT_EQ(statuses.size(), c.written ? 0u : 1u);
    if (!statuses.empty()) {
      // The mismatch is found by the write job but reported under the decode's name, as for a file
      // decoded whole.
      EXPECT_NE(statuses[0].message.find("DecompressJob"), std::string::npos) << statuses[0].message;
    }
    EXPECT_EQ(slot->rangedState.load(),
              c.written ? RepackTargetData::RangedState::kDone : RepackTargetData::RangedState::kFailed);
  }
}

// The writes into a target take turns for its one open file, whatever order their jobs come in: a
// file written in ranges opens once the whole-file writes made before it have ended, a whole-file write
// made after it waits until it is finished, and the ranges of the next ranged file that come while it
// is open are held and written after it, in order. A file whose last range never comes is closed
// unfinished when the turns are settled, and what waited behind it is dropped unwritten.
TEST_F(WriteJobTest, WritesTakeTurnsForTheTargetsOneOpenFile) {
  using Kestrune::Jobs::RefPtr;
  // The writes in the order their chains are made: w0 whole, f in 3 ranges, w1 whole, g in 3 ranges.
  struct Case {
    const char* what;
    // The order in which the jobs run, which differs on purpose from the order the turns were
    // taken in.
    std::vector<std::pair<std::string, int>> arrivals;  // file, range (-1: a whole file)
    std::vector<std::string> calls;
    bool settled;
  } cases[] = {
      {"every write comes",
       {{"g", 1}, {"f", 0}, {"w1", -1}, {"g", 0}, {"w0", -1}, {"f", 2}, {"f", 1}, {"g", 2}},
       {"open w0", "write w0", "close w0", "open f", "write f", "write f", "write f", "close f", "open w1", "write w1",
        "close w1", "open g", "write g", "write g", "write g", "close g"},
       true},
      {"f's second range never comes",
       {{"w0", -1}, {"g", 0}, {"f", 0}, {"w1", -1}, {"f", 2}, {"g", 1}, {"g", 2}},
       {"open w0", "write w0", "close w0", "open f", "write f"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTarget target;
    std::map<std::string, RefPtr<RepackTargetData>> ranged;
    std::map<std::string, RefPtr<Kestrune::Jobs::Job>> whole;
    // This loop fixes the turns: w0, f, w1, g. Each write must be announced before any job runs,
    // since a write can wait only for those the target already knows of.
    for (const char* name : {"w0", "f", "w1", "g"}) {
      if (name[0] == 'w') {
        auto* job = new WriteJob(name, "", "", 0, 0.0f, -1, 0xFFFFFFFFu);
        whole[name] = job;
        job->TakeWriteTurn(&target);
        job->SetInput(0, new RepackTargetData(&target));
        job->SetInput(1, new ManagedBuffer(10));
      } else {
        ranged[name] = new RepackTargetData(&target);
        target.GetWriteTurns().AddRangedFile(*ranged[name]);
      }
    }
    std::vector<RefPtr<Kestrune::Jobs::Job>> ran;
    for (const auto& [name, range] : c.arrivals) {
      RefPtr<Kestrune::Jobs::Job> job = range < 0 ? whole[name] : RefPtr<Kestrune::Jobs::Job>();
      if (range >= 0) {
        auto* write = new WriteJob(name.c_str(), "", "", 0, 0.0f, -1, 0xFFFFFFFFu);
        job = write;
        // Three ranges of 10 bytes make up the 30 bytes of the file.
        write->SetRange(uint32_t(range), 3, 30);
        write->SetInput(0, ranged[name].Get());
        write->SetInput(1, new ManagedBuffer(10));
      }
      // A write that is only held also returns true, as range 1 of g does when it comes first of
      // all.
      EXPECT_TRUE(job->Execute()) << name << " " << range;
      ran.push_back(job);
    }
    // In the first case nothing is written until w0 comes, which also lets range 0 of f through.
    // Range 2 of f is then held, and range 1 releases it, closes f, writes w1 and opens g with its
    // ranges 0 and 1. Range 2 of g ends the list.
    EXPECT_EQ(target.calls, c.calls);
    // Settle returns false when a file was still unfinished, and closes it. That is why the calls
    // are compared before it: the second case gains its "close f" only here.
    EXPECT_EQ(target.GetWriteTurns().Settle(target), c.settled);
    if (!c.settled) {
      // f was closed unfinished; w1 and g never opened.
      EXPECT_EQ(target.calls.back(), "close f");
      EXPECT_EQ(ranged["f"]->rangedState.load(), RepackTargetData::RangedState::kFailed);
      EXPECT_EQ(ranged["g"]->rangedState.load(), RepackTargetData::RangedState::kWaiting);
    }
    // The jobs and slots still refer to the buffers, those never written included. All three
    // containers must let go before the count of bytes in flight can be back at 0.
    ran.clear();
    whole.clear();
    ranged.clear();
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
  }
}

TEST(InstallJobs, TagsAndErrorLogPath) {
  EXPECT_EQ(ReadJob(0).GetType(), 0x72656164u);
  EXPECT_EQ(MigrationReadJob(0).GetType(), Kestrune::Jobs::MakeTag("mird"));
  const std::string path = GetInstallerErrorsLogPath();
  // The path must be at least as long as this ending: for a shorter one the start position wraps
  // and substr throws.
  EXPECT_EQ(path.substr(path.size() - std::strlen("Kestrune/InstallerErrors/InstallerErrors.log")),
            "Kestrune/InstallerErrors/InstallerErrors.log");
  EXPECT_EQ(GetInstallerErrorsLogPath(), GetInstallerErrorsLogPath());
}

}  // namespace

namespace {

class ComputeJobs : public RepackTest::RepackFixture {};

TEST_F(ComputeJobs, BlockEntryPassesItsInputOnWithTheSourceUnit) {
  // Declared before the job, so it outlives the job that holds a unit made over it.
  Kestrune::Util::Buffer<0, uint8_t> bytes(16);
  IOUnit* memory = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&memory, &bytes));
  auto* source = new HSFileJobData();
  source->file = memory;
  auto* stored = new ManagedBuffer(8);
  BlockEntryJob job(0);
  job.SetInput(0, source);
  job.SetInput(1, stored);
  ASSERT_TRUE(job.Execute());
  // The same object comes out, not a copy of its bytes.
  EXPECT_EQ(job.output.Get(), stored);
  ASSERT_NE(stored->unit, nullptr);
  // The objects behind the units are compared, not the unit pointers, so the buffer may hold a
  // unit of its own on the same file.
  EXPECT_EQ(stored->unit->Object(), memory->Object());
}

}  // namespace

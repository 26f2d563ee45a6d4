// The file list end to end: a generated 100,000-element file list is parsed into no-op operations and
// run through the six phases. Prints the time per element against a bare expat parse of the same text
// and against bare virtual calls of the operations, and the install thread's CPU time while it waits
// for install jobs, against the busy poll (update, drain, zero sleep) measured in the same run.
#include <expat.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/Sync.h"

namespace {

constexpr int kElements = 100000;
constexpr int kRepacksPerArchive = 99;
constexpr int kJobs = 400;
constexpr int kJobMicros = 500;

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
double Wall() { return Seconds(CLOCK_MONOTONIC); }
double ThreadCpu() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

class NoopOperation : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    weight = 1.0f;
    diskSize = 1;
    return InstallerStatus();
  }
  InstallerStatus Execute() override { return InstallerStatus(); }
};

InstallerStatus CreateNoop(FileOperation*& op, FileOperationAttributes) {
  op = new NoopOperation();
  return InstallerStatus();
}
InstallerStatus CloseNoop(FileOperation*& op) {
  op = new NoopOperation();
  return InstallerStatus();
}

// "archive" scopes of 99 repacks each: every element is one operation (the scopes two).
std::string MakeFileList(int* elements) {
  std::string xml = "<multipass_install>\n";
  int count = 1;
  while (count < kElements) {
    xml += "<archive path=\"Data\\Archive" + std::to_string(count) + ".vka\">\n";
    ++count;
    for (int i = 0; i < kRepacksPerArchive && count < kElements; ++i, ++count) {
      xml += "  <repack input0=\"Art\\File" + std::to_string(count) + ".blp\" to=\"Art\\File" +
             std::to_string(count) + ".blp\" size=\"4096\"/>\n";
    }
    xml += "</archive>\n";
  }
  xml += "</multipass_install>\n";
  *elements = count;
  return xml;
}

double BareExpat(const std::string& xml) {
  const double start = Wall();
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1);
  XML_ParserFree(parser);
  return Wall() - start;
}

class SleepingJob : public Kestrune::Jobs::Job {
 public:
  SleepingJob() : Job(0) {}
  bool Execute() override {
    timespec pause{0, kJobMicros * 1000};
    nanosleep(&pause, nullptr);
    return true;
  }
  uint32_t GetType() const override { return Kestrune::Jobs::MakeTag("bnch"); }
};

void SubmitJobs() {
  InstallerJobController& controller = GetInstallerState().jobController;
  for (int i = 0; i < kJobs; ++i) controller.Submit(Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(new SleepingJob()));
}

// The waiting loop as a bare busy poll: update, drain, yield with a zero sleep.
void BusyPollWait() {
  InstallerState& state = GetInstallerState();
  InstallerStatus result, scratch;
  while (state.jobController.Update()) {
    while (state.statusQueue.TryPop(scratch)) KeepWorstStatus(result, scratch);
    Kestrune::Thread::Sleep(0);
  }
}

}  // namespace

int main() {
  for (const std::string& tag : GetRegisteredFileOperationTags()) RegisterFileOperationFactories(tag.c_str(), &CreateNoop, &CloseNoop);
  for (const char* tag : {"archive", "repack", "install", "pass"}) RegisterFileOperationFactories(tag, &CreateNoop, &CloseNoop);

  int elements = 0;
  const std::string xml = MakeFileList(&elements);
  const double expat = BareExpat(xml);

  InstallerEngine& engine = GetInstallerEngine();
  double start = Wall();
  FileListParser parser(&engine);
  const InstallerStatus parsed = parser.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
  const double parse = Wall() - start;
  if (parsed.IsError()) {
    std::printf("parse failed: %s\n", parsed.message.c_str());
    return 1;
  }
  const size_t operations = engine.GetCount();

  GetInstallerState().jobController.CreatePools();
  InstallerStatusList errors;
  start = Wall();
  const bool ran = engine.Validate(errors) && engine.CalculateDiskSpaceAndInstallDuration(errors) &&
                   engine.ConflictCheck(errors) && engine.Preflight(errors) && engine.Execute(errors) &&
                   engine.Postflight(errors);
  const double phases = Wall() - start;
  if (!ran) {
    std::printf("phases stopped\n");
    return 1;
  }
  // The bare cost of the same six passes: one virtual call per operation and phase.
  start = Wall();
  for (int pass = 0; pass < 6; ++pass) {
    for (size_t i = 0; i < operations; ++i) engine.GetOperation(i)->Execute();
  }
  const double bare = Wall() - start;

  SubmitJobs();
  double wall0 = Wall(), cpu0 = ThreadCpu();
  engine.WaitForJobs(false);
  const double waitWall = Wall() - wall0, waitCpu = ThreadCpu() - cpu0;
  SubmitJobs();
  wall0 = Wall();
  cpu0 = ThreadCpu();
  BusyPollWait();
  const double pollWall = Wall() - wall0, pollCpu = ThreadCpu() - cpu0;

  std::printf("file list: %d elements, %zu operations, %zu bytes\n", elements, operations, xml.size());
  std::printf("parse: %.0f ns per element, %.2fx a bare expat parse of the same text\n", parse * 1e9 / elements,
              parse / expat);
  std::printf("six phases: %.0f ns per element, %.1fx six bare virtual calls per operation\n",
              phases * 1e9 / elements, phases / bare);
  std::printf("waiting for %d jobs of %d us: install thread CPU %.1f ms in %.1f ms (%.3f of the wall time); "
              "busy poll %.1f ms in %.1f ms (%.3f); CPU ratio %.4fx the busy poll\n",
              kJobs, kJobMicros, waitCpu * 1e3, waitWall * 1e3, waitCpu / waitWall, pollCpu * 1e3, pollWall * 1e3,
              pollCpu / pollWall, waitCpu / pollCpu);
  engine.Clear();
  return 0;
}

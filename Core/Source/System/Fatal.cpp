/*
 * Turns a failure into one report and ends the process. A caller claims the single static record,
 * fills in its text, line and detail, and passes it to ProcessFatal, which builds title and report
 * in the static area, calls hooks between the steps and the registered handlers last, then exits.
 * Paths and the time offset are gathered beforehand by PrepareFatalReports, so a report made later
 * mainly copies between fixed buffers. The atomic gClaim decides who owns the record, gProcessing
 * who may report.
 */
#include "Kestrune/Sys/Fatal.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Platform/Debugger.h"
#include "Platform/Signals.h"
#include "System/FatalInternal.h"

namespace Kestrune::Debug {

namespace Internal {
// The thread now making a report, 0 for none. The crash handler compares it with the faulting
// thread to notice a fault inside the report itself.
std::atomic<int32_t> gReportingThread{0};
}  // namespace Internal

namespace {

using Internal::TextBuilder;

// Record and area are static so that claiming them needs no allocation in a process that may have
// a damaged heap.
FatalRecord gRecord;
ReportArea gArea;
CrashInfo* const kNoCrashInfo = nullptr;

// The three words that guard the record.
std::atomic<FatalRecord*> gClaim{nullptr};
// 0 when idle, 1 during a report. It goes back to 0 only when the filter hook takes the record;
// otherwise the process ends.
std::atomic<uint32_t> gProcessing{0};
std::atomic<int32_t> gAssertions{0};

FatalHooks gHooks{};
FatalHandler gHandlers[kMaxFatalHandlers];
std::atomic<uint32_t> gHandlerCount{0};

// What the reports need from the system, worked out before any failure.
struct Prepared {
  char programPath[1024];
  char programFolder[1024];
  char programName[64];
  char errorsFolder[1024];
  int64_t utcOffset;
};
Prepared gPrepared;
// Raised after gPrepared is completely filled, so whoever sees true finds the paths in place.
std::atomic<bool> gPreparedReady{false};
std::string* gProgramOverride = nullptr;

const char* CodeName(uint32_t code) {
  switch (code) {
    case kCodeException: return "Fatal Exception";
    case kCodeAssertion: return "Assertion Failure";
    default: return "Unknown Error";
  }
}

// Writes the terminator before the builder starts, so size must be at least 1.
void Copy(char* dest, uint32_t size, const char* src) {
  dest[0] = '\0';
  TextBuilder(dest, size).Text(src);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day) {
  // Moves day 0 to the first of March of year 0. Years then start in March and the leap day falls
  // at their end, where it shifts no month.
  days += 719468;
  // Division rounds towards zero, so negative days are lowered first to reach the earlier 400-year
  // era of 146097 days.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  uint64_t doe = static_cast<uint64_t>(days - era * 146097);
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, so 10 and 11 are January and February of the next calendar year.
  // Day 0 of 1970 gives doe 135080, yoe 369, doy 306 and mp 10: 1 January 1970.
  uint64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// "%04d-%02d-%02d %02d.%02d.%02d" of the local time (the offset taken at preparation).
void FormatLocalTime(char* out, uint32_t size, int64_t utcOffset) {
  int64_t t = Platform::WallSeconds() + utcOffset;
  // Rounds down for times before 1970 too: t = -1 gives day -1 and 86399 seconds, that is 23.59.59
  // of the day before.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t year = 0;
  uint32_t month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  out[0] = '\0';
  TextBuilder(out, size)
      .Signed(year, 4).Char('-').Unsigned(month, 2).Char('-').Unsigned(day, 2).Char(' ')
      .Unsigned(static_cast<uint64_t>(secs / 3600), 2).Char('.')
      .Unsigned(static_cast<uint64_t>(secs / 60 % 60), 2).Char('.')
      .Unsigned(static_cast<uint64_t>(secs % 60), 2);
}

}  // namespace

namespace Internal {
// Pointers to the record must not be used after this, since the next claim wipes both record and
// area.
void ReleaseFatalRecord() { gClaim.store(nullptr); }
}  // namespace Internal

FatalHooks& GetFatalHooks() { return gHooks; }

bool AddFatalHandler(FatalHandler handler) {
  uint32_t n = gHandlerCount.load();
  if (n >= kMaxFatalHandlers) return false;
  // The slot is filled before the count is raised, so a report that reads the count does not run
  // into an empty slot.
  gHandlers[n] = handler;
  gHandlerCount.store(n + 1);
  return true;
}

// Works everything out in a local copy and publishes it at the end. Without a program path the
// folders stay empty, and an empty errorsFolder makes ProcessFatal fall back to programFolder.
void PrepareFatalReports() {
  Prepared p{};
  std::string program;
  if (gProgramOverride) {
    program = *gProgramOverride;
  } else {
    char bundle[1024];
    if (System::GetBundlePath(bundle, sizeof bundle)) program = bundle;
  }
  Copy(p.programPath, sizeof p.programPath, program.c_str());
  File::SplitPath(p.programPath, p.programFolder, sizeof p.programFolder, nullptr, 0);
  // The folder without its final separator, except for the root.
  size_t length = strlen(p.programFolder);
  while (length > 1 && File::IsSeparator(p.programFolder[length - 1])) p.programFolder[--length] = '\0';
  Copy(p.programName, sizeof p.programName, File::FindFileName(p.programPath));
  if (p.programFolder[0]) File::JoinPath(p.errorsFolder, sizeof p.errorsFolder, p.programFolder, "Errors");
  p.utcOffset = Platform::LocalUtcOffset();
  gPrepared = p;
  gPreparedReady.store(true);
}

FatalRecord* ClaimFatalRecord(uint32_t code) {
  FatalRecord* expected = nullptr;
  // One caller wins the exchange; the others get null and must leave the record alone. The wipe
  // below comes after winning, so it cannot destroy a report in progress.
  if (!gClaim.compare_exchange_strong(expected, &gRecord)) return nullptr;
  memset(&gArea, 0, sizeof gArea);
  memset(&gRecord, 0, sizeof gRecord);
  gRecord.code = code;
  gRecord.area = &gArea;
  gRecord.crashInfo = kNoCrashInfo;
  // Every fatal end is a failure for whoever started the process, whatever the code.
  gRecord.exitCode = 1;
  // A line of -1 keeps ProcessFatal from adding "(line)" to the title.
  if (code == kCodeException) gRecord.line = -1;
  return &gRecord;
}

// Returns only in two cases: false when a report is already running, true when the filter hook
// took the record. Otherwise it ends the process with the record's exit code.
bool ProcessFatal(FatalRecord* record) {
  uint32_t idle = 0;
  if (!gProcessing.compare_exchange_strong(idle, 1)) return false;
  // Stored before the first hook runs, so that a fault inside a hook or handler on this thread
  // ends the process instead of waiting for itself.
  Internal::gReportingThread.store(Platform::CurrentThreadId());
  if (gHooks.filter && gHooks.filter(record)) {
    Internal::gReportingThread.store(0);
    gProcessing.store(0);
    return true;
  }
  if (gHooks.beforeReport) gHooks.beforeReport(record);

  // Normally prepared at start-up; an assertion before that prepares here (never a signal handler:
  // the crash handler prepares when it is installed).
  if (!gPreparedReady.load()) PrepareFatalReports();
  ReportArea* area = record->area;
  Copy(area->programPath, sizeof area->programPath, gPrepared.programPath);
  Copy(area->programFolder, sizeof area->programFolder, gPrepared.programFolder);
  Copy(area->programName, sizeof area->programName, gPrepared.programName);
  FormatLocalTime(area->localTime, sizeof area->localTime, gPrepared.utcOffset);

  // The "Errors" folder beside the application; the folder itself when it cannot be made there.
  if (gPrepared.errorsFolder[0] && Platform::MakeFolder(gPrepared.errorsFolder, 0755))
    Copy(area->errorsFolder, sizeof area->errorsFolder, gPrepared.errorsFolder);
  else
    Copy(area->errorsFolder, sizeof area->errorsFolder, gPrepared.programFolder);

  // An assertion may have put its own message here; only an empty one gets the standard text. The
  // number is the low 16 bits of the code: 0x12345 shows as #9029.
  if (!area->message[0]) {
    TextBuilder(area->message, sizeof area->message)
        .Text("ERROR #").Unsigned(record->code & 0xFFFF).Text(" (0x").Hex(record->code, 8).Text(") ")
        .Text(CodeName(record->code));
  }
  if (gHooks.afterMessage) gHooks.afterMessage(record);

  // The claim zeroed the area, so the title and the report below start as empty strings.
  TextBuilder title(area->title, sizeof area->title);
  title.Text(record->text, 127);
  if (record->line > 0) title.Char('(').Unsigned(static_cast<uint32_t>(record->line)).Char(')');
  title.Text(" : error ").Unsigned(record->code & 0xFFFF).Text(": ").Text(area->message);

  // The debug output: the title on standard error, and a stop in an attached debugger.
  char line[256];
  line[0] = '\0';
  TextBuilder(line, sizeof line).Text(area->title, 255).Char('\n');
  Platform::WriteToStderr(line, strlen(line));
  Platform::BreakIntoDebugger();
  if (gHooks.afterTitle) gHooks.afterTitle(record);

  TextBuilder report(area->report, sizeof area->report);
  report.Text("This application has encountered a critical error:\n\n").Text(area->message).Char('\n');
  report.Text("Program:\t").Text(area->programPath).Char('\n');
  // The record's fields differ by kind: for an assertion text is the source file and detail the
  // expression, for an exception text is a short label and detail the description.
  bool assertion = record->code == kCodeAssertion;
  if (assertion)
    report.Text("File:\t").Text(record->text).Text("\nLine:\t").Signed(record->line).Char('\n');
  else
    report.Text("Exception:\t").Text(record->text).Char('\n');
  if (assertion)
    report.Text("Expression:\t").Text(record->detail).Char('\n');
  else
    report.Text("\n").Text(record->detail).Text("\n\n");

  uint32_t handlers = gHandlerCount.load();
  for (uint32_t i = 0; i < handlers; ++i) {
    // Handlers run in the order they were added, and each one whose test accepts the record acts,
    // not just the first. They run after title and report are finished, so they can use both.
    if (gHandlers[i].test && gHandlers[i].action && gHandlers[i].test(record)) gHandlers[i].action(record);
  }
  Platform::ExitImmediately(record->exitCode);
}

void Assert(const char* expression, const char* sourceFile, int32_t line) {
  AssertWithMessage(expression, "", sourceFile, line);
}

void AssertWithMessage(const char* expression, const char* message, const char* sourceFile, int32_t line) {
  // fetch_add returns the old value, so anything but 0 means another assertion is being handled,
  // perhaps on this very thread from a hook. This one takes back its count and is dropped, which
  // prevents recursion.
  if (gAssertions.fetch_add(1) != 0) {
    gAssertions.fetch_sub(1);
    return;
  }
  FatalRecord* record = ClaimFatalRecord(kCodeAssertion);
  if (!record) return;
  record->text = sourceFile;
  record->line = line;
  record->detail = expression;
  // An empty message, as Assert passes, leaves the area's message blank, and ProcessFatal then
  // writes the standard text.
  Copy(record->area->message, 128, message ? message : "");
  ProcessFatal(record);
}

void PrintToStderr(const char* text) {
  if (text) Platform::WriteToStderr(text, strlen(text));
}

void SetErrorChainEnabled(uint8_t flag) { File::SetErrorChainSwitch(flag != 0); }

namespace Testing {
void SetProgramPath(const char* path) {
  // The override owns its string, so the old one is freed first. A null path goes back to the
  // bundle path, and preparing again at once makes the change visible to the next report.
  delete gProgramOverride;
  gProgramOverride = path ? new std::string(path) : nullptr;
  PrepareFatalReports();
}
}  // namespace Testing

}  // namespace Kestrune::Debug

/*
 * Turns one repack entry, given as attributes, into work on the current repack target. Create runs
 * the attributes through a static table whose setters fill in paths, channels, digests, output
 * name, size and converter. Validate then supplies the defaults,
 * CalculateDiskSpaceAndInstallDuration derives disk space and weight from the size, and Execute
 * hands the collected values to the converter. Five converters only choose a graph builder and
 * submit its jobs, while delete markers and empty files are made directly. The target comes from
 * the shared installer state, so it has to be set there before the steps that use it.
 */
#include "Repack/Repack.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Repack/DecodeAhead.h"
#include "Repack/InstallerOgg.h"
#include "Repack/JobGraphs.h"
#include "Repack/PatchJobs.h"
#include "Repack/MD5Lists.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"

namespace {

const FileOperationRegistration registerRepack("repack", &Repack::Create);

// A null attribute value is expanded as an empty string, so the setters that go through here need
// no null check of their own.
std::string Expand(const char* value) { return GetSymbols().Expand(value != nullptr ? value : ""); }

// Adds one entry per channel for a single input: for input 2 the names are "input2_channel0",
// "input2_channel1" and so on, bound to SetInput<2, 0>, SetInput<2, 1>. An entry holds only the
// character pointer, while the text itself stays in names.
template <uint32_t Input, uint32_t... Channels>
void AddInputEntries(std::vector<AttributeParser<Repack>::Entry>& entries, std::vector<std::string>& names,
                     std::integer_sequence<uint32_t, Channels...>) {
  (entries.push_back({names.emplace_back("input" + std::to_string(Input) + "_channel" + std::to_string(Channels)).c_str(),
                      &Repack::SetInput<Input, Channels>}),
   ...);
}

template <uint32_t... Inputs>
void AddAllInputEntries(std::vector<AttributeParser<Repack>::Entry>& entries, std::vector<std::string>& names,
                        std::integer_sequence<uint32_t, Inputs...>) {
  (AddInputEntries<Inputs>(entries, names, std::make_integer_sequence<uint32_t, kRepackInputCount>()), ...);
}

const AttributeParser<Repack>& GetRepackAttributes() {
  // Built on the first call and kept until the process ends. The names are static as well because
  // table entries point into their characters.
  static const AttributeParser<Repack>* table = [] {
    static std::vector<std::string> names;
    // Room for one name per pair of input and channel, which is exactly how many are generated.
    // Without it a growing vector would move its strings, and pointers to short names stored
    // inside the string objects would dangle. Whoever generates more names must raise this number
    // too.
    names.reserve(kRepackInputCount * kRepackInputCount);
    // The short forms fix the channel: "from" and "input0" both mean input 0 on channel 0, but
    // "input1" means input 1 on channel 1. Another channel needs the generated form, such as
    // "input1_channel0".
    std::vector<AttributeParser<Repack>::Entry> entries = {
        {"type", &Repack::SetType},
        {"from", &Repack::SetInput<0, 0>},
        {"input0", &Repack::SetInput<0, 0>},
        {"input1", &Repack::SetInput<1, 1>},
        {"md5", &Repack::SetMD5<0>},
        {"md5_input0", &Repack::SetMD5<0>},
        {"md5_input1", &Repack::SetMD5<1>},
        {"md5_input2", &Repack::SetMD5<2>},
        {"md5_input3", &Repack::SetMD5<3>},
        {"md5_input4", &Repack::SetMD5<4>},
        {"md5_input5", &Repack::SetMD5<5>},
        {"md5_input6", &Repack::SetMD5<6>},
        {"md5_input7", &Repack::SetMD5<7>},
        {"to", &Repack::SetOutputName},
        {"size", &Repack::SetSize},
        {"options", &Repack::SetOptions},
    };
    AddAllInputEntries(entries, names, std::make_integer_sequence<uint32_t, kRepackInputCount>());
    // The null name marks the end of the table, since the parser is given a pointer without a
    // count.
    entries.push_back({nullptr, {}});
    return new AttributeParser<Repack>(entries.data());
  }();
  return *table;
}

using ConverterSetter = InstallerStatus (Repack::*)();

struct ConverterType {
  const char* name;
  ConverterSetter setter;
};

// Maps the value of the "type" attribute to the setter that creates the converter. A new converter
// needs a row here, or SetType rejects its name.
const ConverterType kConverterTypes[] = {
    {"raw", &Repack::SetConverterTo<PassthroughConverter>},
    {"vkacopy", &Repack::SetConverterTo<VekkaCopyConverter>},
    {"ogg", &Repack::SetConverterTo<OggConverter>},
    {"patch", &Repack::SetConverterTo<PatchConverter>},
    {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>},
    {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
    {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
};

InstallerStatus ReadPatchListService(InstallerPatchList* list, ArchiveHandle archive) {
  if (list == nullptr) return InstallerStatus("No installer patch list. (InstallerPatchList::Read)");
  return list->Read(archive);
}

// Installed before main, like every static registration of the library.
const bool servicesInstalled = [] {
  InstallRepackServices();
  return true;
}();

}  // namespace

// Reads the installed services, replaces three of them and stores the whole set again, so that
// entries set elsewhere survive. This matters because static initializers in different source
// files run in no fixed order.
void InstallRepackServices() {
  // Only the patch list is this file's: the release of targets is installed with the targets.
  RepackServices services = GetRepackServices();
  services.readInstallerPatchList = &ReadPatchListService;
  services.afterOperationExecuted = &DecodeAhead::AfterOperation;
  services.beforeArchiveClose = &DecodeAhead::BeforeArchiveClose;
  SetRepackServices(services);
  GetInstallerState().installerPatchList = &GetInstallerPatchListObject();
}

Repack::Repack() = default;
Repack::~Repack() = default;

// op is set before parsing, so the caller receives the object even when the returned status is an
// error. Nothing here deletes it.
InstallerStatus Repack::Create(FileOperation*& op, FileOperationAttributes attributes) {
  Repack* repack = new Repack();
  op = repack;
  return GetRepackAttributes().Parse(repack, attributes);
}

// Sets path and channel together, so a second call for the same input replaces both. An index out
// of range is refused before either array is touched.
InstallerStatus Repack::SetPathAndChannelForInput(const char* value, uint32_t input, uint32_t channel) {
  if (input >= kRepackInputCount) {
    return InstallerStatus(FormatString("Invalid input index %d. (Repack::SetPathAndChannelForInput)", static_cast<int>(input)));
  }
  if (channel >= kRepackInputCount) {
    return InstallerStatus(FormatString("Invalid channel %d. (Repack::SetPathAndChannelForInput)", static_cast<int>(channel)));
  }
  channels[input] = channel;
  paths[input] = Expand(value);
  return InstallerStatus();
}

InstallerStatus Repack::SetMD5ForInput(const char* value, uint32_t input) {
  if (input >= kRepackInputCount) {
    return InstallerStatus(FormatString("Invalid input index %d. (Repack::SetMD5ForInput)", static_cast<int>(input)));
  }
  // Only a text of exactly 32 characters, two hex digits for each of the 16 bytes, is parsed.
  // Anything else leaves the digest as it was and still reports success.
  if (value != nullptr && std::strlen(value) == 32) md5s[input] = ParseMD5Field(value);
  return InstallerStatus();
}

template <class C>
InstallerStatus Repack::SetConverterTo() {
  // A second type is an error even when it names the same converter, since the check looks only at
  // whether one exists.
  if (converter) return InstallerStatus("Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  converter = std::make_unique<C>();
  return InstallerStatus();
}

InstallerStatus Repack::SetType(const char* value) {
  for (const ConverterType& type : kConverterTypes) {
    if (value != nullptr && std::strcmp(type.name, value) == 0) return (this->*type.setter)();
  }
  return InstallerStatus(FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", value ? value : ""));
}

InstallerStatus Repack::SetSize(const char* value) {
  const std::string text = Expand(value);
  sizeEstimated = !text.empty() && text.back() == '?';
  // Parsing stops at the first character that is not a digit, so "1200?" gives size 1200 with
  // sizeEstimated set. Only the low 32 bits of the number are kept.
  size = static_cast<uint32_t>(static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10)));
  return InstallerStatus();
}

InstallerStatus Repack::SetOutputName(const char* value) {
  outputName = Expand(value);
  return InstallerStatus();
}

InstallerStatus Repack::SetOptions(const char* value) {
  options = Expand(value);
  return InstallerStatus();
}

// Settles the defaults that later steps rely on: the output takes the name of input 0, and a
// missing type means a raw copy.
InstallerStatus Repack::Validate() {
  if (outputName.empty()) outputName = paths[0];
  if (!converter) converter = std::make_unique<PassthroughConverter>();
  // Only inputs 0 and 1 are counted, so the converter is asked about 0, 1 or 2. With inputs 0, 1
  // and 2 named, the count is still 2.
  const int named = (paths[0].empty() ? 0 : 1) + (paths[1].empty() ? 0 : 1);
  const std::string input = ToNativePath(paths[0]);
  if (!converter->AcceptsInputCount(named)) {
    return InstallerStatus(FormatString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)", input.c_str(), named));
  }
  if (size == kRepackSizeNotGiven) {
    return InstallerStatus(StatusWarning, FormatString("No size was given for \"%s\". (Repack::Validate)", input.c_str()),
                           InstallerStatus::Action());
  }
  return InstallerStatus();
}

// On failure target is left null, which callers can test instead of the status. The where text
// only names the calling method in the message.
InstallerStatus Repack::ForTarget(const char* where, RepackTarget*& target) {
  target = GetInstallerState().GetRepackTarget();
  if (target != nullptr) return InstallerStatus();
  return InstallerStatus(FormatString("Repack target was unspecified. (Repack::%s)", where));
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
  RepackTarget* target = nullptr;
  InstallerStatus status = ForTarget("CalculateDiskSpaceAndInstallDuration", target);
  if (status.code > StatusWarning) return status;
  // Without a size the entry still counts a little, as one byte and a weight of 1, instead of
  // dropping out of the totals.
  if (size == kRepackSizeNotGiven) {
    diskSize = 1;
    weight = 1.0f;
    return status;
  }
  Converter* conv = converter ? converter.get() : nullptr;
  const float s = static_cast<float>(size);
  const float disk = (s * (conv ? conv->GetDiskSizeFactor() : 1.0f)) * target->GetDiskSizeFactor();
  // Converting a float outside the range of uint32_t is undefined, so both ends are clamped first.
  // The negated test also sends NaN to 0. For example, size 3000000000 with a combined factor of 2
  // gives 6000000000, which becomes 0xFFFFFFFF.
  if (!(disk > 0.0f)) {
    diskSize = 0;
  } else if (disk >= 4294967296.0f) {
    diskSize = 0xFFFFFFFFu;
  } else {
    diskSize = static_cast<uint32_t>(disk);
  }
  // Execute passes this weight on in its RepackParams, so the calculation has to come before
  // Execute.
  weight = (s * (conv ? conv->GetDurationFactor() : 1.0f)) * target->GetDurationFactor();
  return status;
}

// The status of ForTarget is returned only when there is no target; otherwise the target's own
// answer counts. The same holds for Preflight and Postflight. All three use outputName, which may
// be empty until Validate has run.
InstallerStatus Repack::ConflictCheck() {
  RepackTarget* target = nullptr;
  InstallerStatus status = ForTarget("ConflictCheck", target);
  return target != nullptr ? target->ConflictCheck(outputName.c_str()) : status;
}

InstallerStatus Repack::Preflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = ForTarget("Preflight", target);
  return target != nullptr ? target->Preflight(outputName.c_str()) : status;
}

InstallerStatus Repack::Postflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = ForTarget("Postflight", target);
  return target != nullptr ? target->Postflight(outputName.c_str()) : status;
}

InstallerStatus Repack::Execute() {
  RepackTarget* target = nullptr;
  InstallerStatus status = ForTarget("Execute", target);
  if (target == nullptr) return status;
  if (!converter) converter = std::make_unique<PassthroughConverter>();
  const RepackInputSet inputs{paths, channels, md5s};
  // These are addresses of this object's own strings. A job that may run after the operation has
  // returned must copy what it needs, as PatchSetupData does with the options.
  const RepackOutput output{kRepackSizeNotGiven, target, &outputName, &options};
  const RepackParams params{size, static_cast<uint8_t>(sizeEstimated ? 1 : 0), 0, weight, -1, 0};
  return converter->Repack(inputs, output, params);
}

// Before Validate or Execute has chosen a default converter, the answer is to wait for earlier
// work.
int Repack::GetExecutionFlags() { return converter ? converter->GetExecutionFlags() : ExecutionFlagWaitBefore; }

InstallerStatus Repack::Preload() {
  InstallerStatus result;
  for (uint32_t i = 0; i < kRepackInputCount; ++i) {
    // Inputs on other channels are skipped: one given as "input1" sits on channel 1 and is not
    // fetched, while "input1_channel0" is. A failure does not stop the loop, so the remaining
    // inputs are still tried.
    if (paths[i].empty() || channels[i] != 0) continue;
    StatusMerge(result, Converter::Preload(paths[i], md5s[i], 0));
  }
  return result;
}

InstallerStatus Converter::Preload(const std::string& path, const RepackMD5& md5, uint32_t channel) {
  InstallerStatus result;
  if (path.empty()) return result;
  InstallerState& state = GetInstallerState();
  // Held for the whole search, because the list is a reference into the shared state and not a
  // copy.
  Kestrune::Thread::ScopedLock lock(&state.mutex);
  const std::vector<ArchiveEntry*>& list = state.GetArchiveSearchList(channel);
  if (list.empty()) return result;
  const std::string name = state.basePath + path;
  // A digest of all zero bytes counts as no digest given.
  bool noMD5 = true;
  for (uint8_t byte : md5) noMD5 = noMD5 && byte == 0;
  // Searched from the back, so an archive later in the list wins over an earlier one holding the
  // same name.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const ArchiveEntry* entry = *it;
    if (entry == nullptr || entry->handle == 0) continue;
    // Archives with the reuse or patch sequence are considered only for inputs that carry an MD5
    // to check the file against.
    if (noMD5 && (entry->sequence == kReuseArchiveSequence || entry->sequence == kPatchArchiveSequence)) continue;
    VKAFile file;
    result.Update(file.OpenChecked(name.c_str(), md5.data(), entry->handle));
    if (result.code > StatusWarning) continue;
    // The file's stored data is fetched ahead at background priority, without waiting; a file of a
    // local archive needs nothing.
    if (!SFilePrefetchFile(file.GetHandle(), 6, false, nullptr)) {
      const std::string where = file.GetArchiveName() + " : " + name;
      StatusMerge(result, InstallerStatus(StatusInfo, FormatLocalizedString("{ErrorReading%s} (Converter::Preload)", where.c_str()),
                                          InstallerStatus::Action::None()));
    }
    // The first archive whose file opens ends the search, even if the prefetch failed. That
    // failure is reported as information only, since prefetching merely saves time later.
    break;
  }
  return result;
}

InstallerStatus Converter::WriteBuffer(RepackTarget* target, const uint8_t* data, uint32_t size, const char* name,
                                       const char* sourceName, const char* options) {
  if (target == nullptr) return InstallerStatus("Repack target was unspecified. (Converter::WriteBuffer)");
  RepackTarget::OpenResult opened = target->Open(name, sourceName, size, options, 0);
  InstallerStatus status = opened.status;
  if (status.code > StatusWarning) return status;
  // With size 0 nothing is written and data may be null, but the file is still opened and closed.
  // EmptyFileConverter depends on this.
  if (size > 0) StatusMerge(status, target->Write(opened.handle, data, size, -1));
  // The choice is made on the status gathered so far, so anything worse than StatusInfo, including
  // a mere warning from Open or Write, aborts the output instead of closing it.
  StatusMerge(status, status.code <= StatusInfo ? target->Close(opened.handle) : target->Abort(opened.handle));
  return status;
}

InstallerStatus PassthroughConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output,
                                             const RepackParams& params) {
  return SubmitJobGraph(&BuildPassthroughGraph, inputs, output, params);
}

InstallerStatus VekkaCopyConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output,
                                           const RepackParams& params) {
  return SubmitJobGraph(&BuildVekkaCopyGraph, inputs, output, params);
}

InstallerStatus OggConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  return SubmitJobGraph(&BuildOggGraph, inputs, output, params);
}

InstallerStatus PatchConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  return SubmitJobGraph(&BuildPatchGraph, inputs, output, params);
}

InstallerStatus CopyPatchConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output,
                                           const RepackParams& params) {
  return SubmitJobGraph(&BuildCopyPatchGraph, inputs, output, params);
}

InstallerStatus DeleteMarkerConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output,
                                              const RepackParams& params) {
  (void)inputs;
  (void)params;
  ArchiveHandle archive = 0;
  // The target is used without a null check because Repack::Execute returns early when there is
  // none. Any other caller has to ensure the same.
  InstallerStatus status = output.target->GetVKAArchive(&archive);
  if (status.code > StatusWarning) return status;
  // The marker is created in the target's archive during this call, with no job graph, so a
  // failure is known at once and returned in the status.
  if (!SFileCreateDeleteMarker(archive, output.name->c_str())) {
    StatusMerge(status, InstallerStatus(StatusError,
                                        FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                                                              ToNativePath(GetArchiveDisplayName(archive)).c_str()),
                                        InstallerStatus::Action(kActionFileOperation, "")));
  }
  return status;
}

InstallerStatus EmptyFileConverter::Repack(const RepackInputSet& inputs, const RepackOutput& output,
                                           const RepackParams& params) {
  (void)inputs;
  (void)params;
  return Converter::WriteBuffer(output.target, nullptr, 0, output.name->c_str(), "", output.options->c_str());
}

// The file-list parser over file lists. The first byte picks the form of the rest: with its low bit set
// the rest is the XML text itself; otherwise the rest drives a generator that writes a well-formed file
// list of the parser's own elements, attributes and values (scopes nested and closed, conditions,
// datasets, directives, deprecated elements, unknown names), so that the fuzzer reaches deep into the
// element handlers. Every load must end with a status; no archive outside the (missing) install and
// source folders may be opened; the validating and disk-space phases then run over what was created.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/SymbolTable.h"

namespace {

constexpr const char* kMissingRoot = "/nonexistent-kestrune-fuzz";

class NoopOperation : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    weight = 1.0f;
    return InstallerStatus();
  }
  InstallerStatus Execute() override { return InstallerStatus(); }
};

InstallerStatus CreateNoop(FileOperation*& op, FileOperationAttributes attributes) {
  op = new NoopOperation();
  // Exercise the attribute list as the factories read it.
  return CountFileOperationAttributes(attributes) > 6 ? InstallerStatus("too many") : InstallerStatus();
}
InstallerStatus CloseNoop(FileOperation*& op) {
  op = new NoopOperation();
  return InstallerStatus();
}

constexpr const char* kElements[] = {
    "install", "multipass_install", "pass", "nonfatal", "archive", "source", "target", "base", "disc", "repack_into",
    "repack", "delete", "create_folder", "log", "flunk", "replace", "reuse_archive", "patch_archive", "move", "copy",
    "extract", "preallocate", "if", "then", "else", "dataset", "uninstall_entire_folder", "Install", "unknown"};
constexpr const char* kAttributes[] = {"path", "input0", "from", "to", "optional", "symbol", "with", "true_condition",
                                       "or_true_condition3", "and_false_condition", "false_condition", "name",
                                       "type_and_creator", "location", "size", "bogus"};
constexpr const char* kValues[] = {"",   "A",       "B",  "1",         "0",          "..\\x.vka", "../x.vka",
                                   "/x", "c:\\x",   "a.vka", "{S}",    "{S}{T}\\y", "1?",        "&amp;<>",
                                   "{", "sub\\..\\..\\z"};

class Generator {
 public:
  Generator(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  std::string Run() {
    std::string xml = "<then>";
    std::vector<const char*> open;
    size_t elements = 0;
    while (at_ < size_ && elements < 512) {
      const uint8_t op = Next();
      if (op % 4 == 0 && !open.empty()) {
        xml += "</" + std::string(open.back()) + ">";
        open.pop_back();
        continue;
      }
      const char* name = kElements[Next() % std::size(kElements)];
      xml += "<" + std::string(name);
      const int attributes = Next() % 4;
      for (int i = 0; i < attributes; ++i) {
        xml += " " + std::string(kAttributes[Next() % std::size(kAttributes)]) + "=\"" +
               Escape(kValues[Next() % std::size(kValues)]) + "\"";
      }
      ++elements;
      if (op % 4 == 1 || open.size() >= 64) {
        xml += "/>";
      } else {
        xml += ">";
        open.push_back(name);
      }
    }
    while (!open.empty()) {
      xml += "</" + std::string(open.back()) + ">";
      open.pop_back();
    }
    return xml + "</then>";
  }

 private:
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  static std::string Escape(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c == '&') out += "&amp;";
      else if (*c == '<') out += "&lt;";
      else if (*c == '"') out += "&quot;";
      else out += *c;
    }
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* tag : kElements) RegisterFileOperationFactories(tag, &CreateNoop, &CloseNoop);
  GetSymbols().Define("OriginalInstallPath", kMissingRoot);
  GetSymbols().Define("S", "sym");
  InstallerMain::SetSourcePath((std::string(kMissingRoot) + "/").c_str());
  Conditions::Set("A", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string xml;
  if (data[0] & 1) {
    xml.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    xml = Generator(data + 1, size - 1).Run();
  }

  InstallerEngine engine;
  GetSymbols().Revert();
  FileListParser parser(&engine);
  const InstallerStatus status = parser.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
  if (status.code < 0 || status.code > StatusCanceled) abort();

  InstallerState& state = GetInstallerState();
  // Nothing exists below the folders the archive paths are joined under.
  if (!state.reuseArchives.empty() || !state.patchArchives.empty()) abort();
  InstallerStatusList errors;
  engine.Validate(errors);
  engine.CalculateDiskSpaceAndInstallDuration(errors);
  if (state.CountChannelArchives() != 0 || state.archiveSequence != kInitialArchiveSequence) abort();
  engine.Clear();
  state.Reset();
  return 0;
}

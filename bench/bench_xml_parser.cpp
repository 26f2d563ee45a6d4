// The XML parser on a 20 MB synthetic file list, against a bare expat loop with empty handlers that
// reads the same file in the same chunks (goal: within 1.5 times its time); the refusal of a document
// whose one attribute value is 64 MiB, against reading a document whose value is at the cap of 1 MiB
// (goal: within 2 times its time, since the parser stops after the value's first mebibytes instead of
// scanning it whole again with every chunk); and token expansion per call against a plain copy of the
// same text.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/XMLParser.h"

namespace {

// A file list of about 20 MB: folders of file elements with a few attributes each.
const std::string& FileListPath() {
  // The static is initialised on the first call, so the document is built once and later calls
  // share the same path. The benchmarks call this before their timed loops to keep the building
  // out of the measurement.
  static const std::string path = [] {
    char pattern[] = "/tmp/kestrune-bench-xml-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filelist>\n";
    // An entry takes roughly 150 bytes, so the list ends near 130,000 files and i * 7919 stays
    // around one billion, within a 32-bit int. A document more than twice as large would overflow
    // it.
    for (int i = 0; xml.size() < 20u * 1000 * 1000; ++i) {
      // A folder holds 100 files: i = 250 belongs to Folder2, which opened at i = 200 and closes
      // after i = 299.
      if (i % 100 == 0) xml += "<folder name=\"Data\\Folder" + std::to_string(i / 100) + "\">\n";
      // The entities in the attribute and in the text make the parser decode them, so the input
      // isn't only plain copying.
      xml += "  <file name=\"Data\\Folder" + std::to_string(i / 100) + "\\file" + std::to_string(i) +
             ".vka\" size=\"" + std::to_string(i * 7919 % 1000003) +
             "\" md5=\"0123456789abcdef0123456789abcdef\" condition=\"!Mac &amp; Intel\">text &lt;" +
             std::to_string(i) + "&gt;</file>\n";
      if (i % 100 == 99) xml += "</folder>\n";
    }
    // Closes the folder that was open when the size limit was reached, then the root; expat
    // rejects a document whose tags don't match.
    xml += "</folder>\n</filelist>\n";
    // A short write aborts as well, since a truncated document would make the timings meaningless.
    if (write(fd, xml.data(), xml.size()) != static_cast<ssize_t>(xml.size())) std::abort();
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

// Its handlers do nothing but return a default status, to match the empty expat handlers of
// BareExpat. The difference in time is then the cost of the XMLParser layer itself.
class CountingParser : public XMLParser {
 public:
  InstallerStatus StartDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char*, const char**) override { return InstallerStatus(); }
  InstallerStatus CharacterData(const char*, int32_t) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
  InstallerStatus EndDocument() override { return InstallerStatus(); }
};

// Measures the real file, because the generator stops at the first entry that passes 20,000,000
// bytes and then adds closing tags.
int64_t FileSize() {
  FILE* f = std::fopen(FileListPath().c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

void XMLParserFile(benchmark::State& state) {
  const std::string& path = FileListPath();
  for (auto _ : state) {
    // Built anew for each pass, just as BareExpat creates a new expat parser, so both sides
    // include the setup cost.
    CountingParser parser;
    InstallerStatus status = parser.LoadXMLFromFile(path.c_str());
    if (status.IsError()) state.SkipWithError(status.message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}
BENCHMARK(XMLParserFile)->Unit(benchmark::kMillisecond);

void OnStart(void*, const XML_Char*, const XML_Char**) {}
void OnEnd(void*, const XML_Char*) {}
void OnText(void*, const XML_Char*, int) {}

void BareExpat(benchmark::State& state) {
  const std::string& path = FileListPath();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    const int fd = open(path.c_str(), O_RDONLY);
    for (;;) {
      // Reads straight into expat's own buffer, which avoids a copy, and uses XMLParser's chunk
      // size so both sides make reads of the same size.
      void* buffer = XML_GetBuffer(parser, XMLParser::kChunkSize);
      const ssize_t got = read(fd, buffer, XMLParser::kChunkSize);
      if (got < 0) break;
      // At end of file got is 0 and the last argument becomes true. This final call lets expat
      // report a document that ends too early, so the loop may stop only after it.
      if (XML_ParseBuffer(parser, static_cast<int>(got), got == 0) == XML_STATUS_ERROR) {
        state.SkipWithError("expat error");
        break;
      }
      if (got == 0) break;
    }
    close(fd);
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}
BENCHMARK(BareExpat)->Unit(benchmark::kMillisecond);

// A document whose one attribute value has the given size.
std::string ValueDocument(size_t valueSize) {
  char pattern[] = "/tmp/kestrune-bench-xml-value-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  // The document is the value plus 9 bytes of markup: a size of 3 gives <r a="vvv"/>.
  std::string xml = "<r a=\"";
  xml.append(valueSize, 'v');
  xml += "\"/>";
  if (write(fd, xml.data(), xml.size()) != static_cast<ssize_t>(xml.size())) std::abort();
  close(fd);
  return std::string(pattern);
}
const std::string& HugeValuePath() {
  // 64 << 20 is 67,108,864 bytes, far above the cap, so a parser that read the whole value before
  // refusing it would show clearly in the ratio.
  static const std::string path = ValueDocument(size_t{64} << 20);
  return path;
}
const std::string& CapValuePath() {
  // Exactly the parser's limit, so this is the largest value it should still accept and it follows
  // the constant if that changes.
  static const std::string path = ValueDocument(XMLParser::kMaxItemSize);
  return path;
}

void HugeValueRefused(benchmark::State& state) {
  const std::string& path = HugeValuePath();
  for (auto _ : state) {
    CountingParser parser;
    // The check is inverted: an error is the expected result here, and a parse that succeeds would
    // be timing something other than the refusal.
    if (!parser.LoadXMLFromFile(path.c_str()).IsError()) state.SkipWithError("the value was accepted");
  }
}
BENCHMARK(HugeValueRefused)->Unit(benchmark::kMillisecond);

void CapValueAccepted(benchmark::State& state) {
  const std::string& path = CapValuePath();
  for (auto _ : state) {
    CountingParser parser;
    if (parser.LoadXMLFromFile(path.c_str()).IsError()) state.SkipWithError("the value was refused");
  }
}
BENCHMARK(CapValueAccepted)->Unit(benchmark::kMillisecond);

// Messages with 0, 1 and 5 tokens, as the installer expands them.
const char* const kTexts[] = {
    "Plain text without any token in it at all, of a typical message length.",
    "{CouldntOpenFile%s} the file could not be opened, please try again later.",
    "{Error%dOpening%s} {ContactTechSupport} {Undefined} {InstallPath}\\{Product} (InstallerFile::Open)",
};

// Returns one table, filled on the first call. The 500 unrelated keys make lookups work against a
// table of realistic size, 505 entries in all. Nothing defines Undefined, so the last text also
// covers a token with no entry.
SymbolTable& Table() {
  static InstallerLocalization table;
  static const bool filled = [] {
    for (int i = 0; i < 500; ++i) table.Define(("Key" + std::to_string(i)).c_str(), "value " + std::to_string(i));
    // The key includes the %s, because the token in the text is spelled with it.
    table.Define("CouldntOpenFile%s", "Could not open \"%s\".");
    table.Define("Error%dOpening%s", "Error %d opening \"%s\".");
    table.Define("ContactTechSupport", "Please contact technical support.");
    table.Define("InstallPath", "/home/user/Games/The Game");
    table.Define("Product", "The Game");
    return true;
  }();
  (void)filled;
  return table;
}

void Expand(benchmark::State& state) {
  // The argument is an index into kTexts, not a number of tokens: 2 selects the text with five
  // tokens.
  const char* text = kTexts[state.range(0)];
  SymbolTable& table = Table();
  for (auto _ : state) benchmark::DoNotOptimize(table.Expand(text));
}
BENCHMARK(Expand)->Arg(0)->Arg(1)->Arg(2);

void PlainCopy(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  // Builds the string from the same text, so the baseline covers the cost of producing a result
  // without any token lookup. DoNotOptimize keeps the compiler from dropping the unused string.
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
}
BENCHMARK(PlainCopy)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.5");
  auto& t = results.realTime;
  // Checked before indexing, since a benchmark left out by a filter has no time to divide. These
  // are times, so lower is better: 300 ms against 200 ms prints 1.500.
  if (results.Has(t, "XMLParserFile", "BareExpat")) {
    std::printf("ratio XMLParser vs bare expat, 20 MB file list: %.3f (goal 1.5 or less)\n",
                t["XMLParserFile"] / t["BareExpat"]);
  }
  if (results.Has(t, "HugeValueRefused", "CapValueAccepted")) {
    std::printf("ratio refusing a 64 MiB attribute value vs reading one of 1 MiB: %.3f (goal 2 or less)\n",
                t["HugeValueRefused"] / t["CapValueAccepted"]);
  }
  // Labels by argument index, so Expand/2 is printed as 5 tokens. The order must match kTexts.
  const char* tokens[] = {"0", "1", "5"};
  for (int i = 0; i < 3; ++i) {
    const std::string e = "Expand/" + std::to_string(i);
    const std::string c = "PlainCopy/" + std::to_string(i);
    if (results.Has(t, e, c)) std::printf("ratio Expand vs string copy, %s tokens: %.2f\n", tokens[i], t[e] / t[c]);
  }
  // The files are removed only after all benchmarks have run, because every pass opens them again
  // by path.
  std::remove(FileListPath().c_str());
  std::remove(HugeValuePath().c_str());
  std::remove(CapValuePath().c_str());
  return 0;
}

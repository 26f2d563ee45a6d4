// What a section writer wrote: a LineWriter on a file of the test's temporary folder, read back as a
// list of lines (each checked to end with CR LF), and a check that a balanced fragment is XML that
// expat reads.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/LineWriter.h"
#include "Foundation/XMLParser.h"

namespace PatchCompilerTest {

class SectionOutput {
 public:
  explicit SectionOutput(std::string path) : path_(std::move(path)) {
    EXPECT_FALSE(writer_.Create(path_.c_str()).IsError()) << path_;
  }
  LineWriter& Writer() { return writer_; }

  // Closes the file and returns its lines without their CR LF; a line without CR LF fails the test.
  std::vector<std::string> Lines() {
    writer_.Close();
    return SplitLines(ReadFile(path_));
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << text.substr(at);
        lines.push_back(text.substr(at));
        break;
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

 private:
  std::string path_;
  LineWriter writer_;
};

// Counts the elements expat reads; the status tells whether the text is well-formed.
class ElementCounter : public XMLParser {
 public:
  InstallerStatus StartDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char* name, const char** attributes) override {
    ++elements;
    names.push_back(name);
    for (const char** a = attributes; *a != nullptr; a += 2) attributeNames.push_back(a[0]);
    return InstallerStatus();
  }
  InstallerStatus CharacterData(const char*, int32_t) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
  InstallerStatus EndDocument() override { return InstallerStatus(); }

  int elements = 0;
  std::vector<std::string> names;
  std::vector<std::string> attributeNames;
};

// The lines inside one root element, parsed by expat.
inline InstallerStatus ParseFragment(const std::vector<std::string>& lines, ElementCounter& counter) {
  std::string text = "<fragment>\n";
  for (const std::string& line : lines) text += line + "\n";
  text += "</fragment>\n";
  return counter.LoadXMLFromMemory(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace PatchCompilerTest

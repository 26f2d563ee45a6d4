// What the file-list section tests share: a line writer on a file of the test's own whose text is read
// back once the section ran, goldens written as raw strings with plain line feeds, and the check that a
// fragment, framed by the elements it lies in, is well-formed XML to expat.
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "Foundation/LineWriter.h"
#include "PatchCompiler/LayoutRules.h"

namespace PatchCompilerTest {

// The text's lines with CR LF endings.
inline std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A golden written as a raw string that starts on the line after its opening: that first line feed is
// dropped, the others become CR LF.
inline std::string Golden(std::string_view text) {
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  return Crlf(text);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A line writer on a new file at path; Text closes it and returns what was written.
class SectionCapture {
 public:
  explicit SectionCapture(std::string path) : path_(std::move(path)) { created_ = writer_.Create(path_.c_str()); }
  LineWriter& Writer() { return writer_; }
  const InstallerStatus& Created() const { return created_; }
  std::string Text() {
    writer_.Close();
    return ReadWholeFile(path_);
  }

 private:
  std::string path_;
  LineWriter writer_;
  InstallerStatus created_;
};

// Runs the section on a new line writer at path and returns what it wrote; its status goes to status
// when given.
template <typename Section>
std::string CaptureSection(const std::string& path, Section section, InstallerStatus* status = nullptr) {
  SectionCapture capture(path);
  EXPECT_EQ(capture.Created().code, 0);
  const InstallerStatus result = section(capture.Writer());
  if (status != nullptr) *status = result;
  return capture.Text();
}

// A channel list of the codes, in slot order.
inline PatchCompiler::ChannelList Channels(std::initializer_list<const char*> codes) {
  PatchCompiler::ChannelList list;
  int slot = 0;
  for (const char* code : codes) snprintf(list.codes[slot++], sizeof list.codes[0], "%s", code);
  return list;
}

// Whether the text is one well-formed XML document; error gets expat's message and line otherwise.
inline bool ParsesAsXml(const std::string& document, std::string* error = nullptr) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  if (!ok && error != nullptr) {
    *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
             std::to_string(XML_GetCurrentLineNumber(parser));
  }
  XML_ParserFree(parser);
  return ok;
}

// A fragment inside "<install>", followed by the closing tags of the elements it leaves open.
inline std::string Framed(const std::string& fragment, const std::string& closers = std::string()) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<install>\r\n" + fragment + closers + "</install>\r\n";
}

}  // namespace PatchCompilerTest

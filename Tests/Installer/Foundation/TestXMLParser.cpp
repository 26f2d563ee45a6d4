#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Foundation/InstallerFile.h"
#include "Foundation/XMLParser.h"
#include "FoundationTestSupport.h"

namespace {

using FoundationTest::TempFolder;

// Records every event as a line; statuses to return can be scripted per element name.
class RecordingParser : public XMLParser {
 public:
  InstallerStatus StartDocument() override {
    events.push_back("start-document");
    return InstallerStatus();
  }
  InstallerStatus StartElement(const char* name, const char** attributes) override {
    std::string line = std::string("<") + name;
    for (const char** a = attributes; *a; a += 2) line += std::string(" ") + a[0] + "=" + a[1];
    events.push_back(line + ">");
    return StatusFor(name);
  }
  InstallerStatus CharacterData(const char* text, int32_t length) override {
    // Adjacent pieces of one run are joined, so that chunking does not change what is recorded.
    if (!events.empty() && events.back().rfind("text:", 0) == 0) {
      events.back().append(text, static_cast<size_t>(length));
    } else {
      events.push_back("text:" + std::string(text, static_cast<size_t>(length)));
    }
    return InstallerStatus();
  }
  InstallerStatus EndElement(const char* name) override {
    events.push_back(std::string("</") + name + ">");
    return InstallerStatus();
  }
  InstallerStatus EndDocument() override {
    events.push_back("end-document");
    return InstallerStatus();
  }

  InstallerStatus StatusFor(const std::string& name) const {
    if (name == "warn1") return InstallerStatus(StatusWarning, "first warning", InstallerStatus::Action::None());
    if (name == "warn2") return InstallerStatus(StatusWarning, "second warning", InstallerStatus::Action::None());
    if (name == "fail") return InstallerStatus("event error");
    return InstallerStatus();
  }

  std::vector<std::string> events;
};

class XMLParserTest : public TempFolder {};

TEST_F(XMLParserTest, EventsFromMemory) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- comment --><root a=\"1\" b=\"&lt;\">x&amp;y<![CDATA[<z>]]>\r\n<leaf/></root>";
  RecordingParser parser;
  InstallerStatus status = parser.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(parser.events, (std::vector<std::string>{"start-document", "<root a=1 b=<>", "text:x&y<z>\n", "<leaf>",
                                                     "</leaf>", "</root>", "end-document"}));
}

TEST_F(XMLParserTest, EmptyDocumentIsAnExpatError) {
  Put("empty.xml", "");
  RecordingParser parser;
  InstallerStatus memory = parser.LoadXMLFromMemory("", 0);
  EXPECT_EQ(memory.code, StatusError);
  EXPECT_EQ(memory.action.code, kActionGenericError);
  EXPECT_EQ(memory.message, "Expat: no element found at line 1. <ContactTechSupport> (XMLParser::LoadXMLFromMemory)");
  EXPECT_EQ(parser.events, std::vector<std::string>{"start-document"});

  RecordingParser fromFile;
  InstallerStatus file = fromFile.LoadXMLFromFile(At("empty.xml").c_str());
  EXPECT_EQ(file.message,
            "Expat: no element found at line 1 of \"" + At("empty.xml") + "\". <ContactTechSupport> (XMLParser::InternalLoad)");
  EXPECT_EQ(fromFile.events, std::vector<std::string>{"start-document"});
  // The expat error did not enter worst.
  EXPECT_EQ(fromFile.GetWorstStatus().code, StatusOk);
}

TEST_F(XMLParserTest, JunkAfterTheRootAndMalformedDocuments) {
  RecordingParser junk;
  const std::string twoRoots = "<a>t</a>\n<b/>";
  InstallerStatus status = junk.LoadXMLFromMemory(twoRoots.data(), static_cast<int32_t>(twoRoots.size()));
  EXPECT_NE(status.message.find("junk after document element at line 2"), std::string::npos) << status.message;
  EXPECT_EQ(junk.events, (std::vector<std::string>{"start-document", "<a>", "text:t", "</a>"}));

  Put("broken.xml", "<a>\n<b>\n</a>");
  RecordingParser broken;
  status = broken.LoadXMLFromFile(At("broken.xml").c_str());
  EXPECT_NE(status.message.find("mismatched tag at line 3 of"), std::string::npos) << status.message;
  EXPECT_EQ(broken.events, (std::vector<std::string>{"start-document", "<a>", "text:\n", "<b>", "text:\n"}));
}

TEST_F(XMLParserTest, EventStatusesAreKeptByTheWorstRule) {
  const struct {
    const char* xml;
    int code;
    const char* message;
  } cases[] = {
      {"<r><warn1/><warn2/></r>", StatusWarning, "second warning"},
      {"<r><fail/><warn1/></r>", StatusError, "event error"},
      {"<r><warn1/><fail/><warn2/></r>", StatusError, "event error"},
  };
  for (const auto& c : cases) {
    RecordingParser parser;
    InstallerStatus status = parser.LoadXMLFromMemory(c.xml, static_cast<int32_t>(std::strlen(c.xml)));
    EXPECT_EQ(status.code, c.code) << c.xml;
    EXPECT_EQ(status.message, c.message) << c.xml;
    EXPECT_EQ(parser.events.back(), "end-document") << c.xml;  // the parse went on to the end
  }
  // worst survives into the next load of the same object, except through an expat error.
  RecordingParser parser;
  const std::string failing = "<r><fail/></r>";
  parser.LoadXMLFromMemory(failing.data(), static_cast<int32_t>(failing.size()));
  const std::string sound = "<r/>";
  EXPECT_EQ(parser.LoadXMLFromMemory(sound.data(), 4).message, "event error");
}

// No external entity is ever loaded, and entity expansion ends at the cap of a text.
TEST_F(XMLParserTest, HostileDocuments) {
  Put("secret.txt", "SECRET");
  const std::string external = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + At("secret.txt") +
                               "\">]><r>a&x;b</r>";
  RecordingParser parser;
  InstallerStatus status = parser.LoadXMLFromMemory(external.data(), static_cast<int32_t>(external.size()));
  for (const std::string& e : parser.events) EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;

  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
  }
  laughs += "]><r>&k;</r>";
  RecordingParser bomb;
  status = bomb.LoadXMLFromMemory(laughs.data(), static_cast<int32_t>(laughs.size()));
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.message.rfind("An attribute value, a text or a tag is larger than", 0), 0u) << status.message;
}

TEST_F(XMLParserTest, MissingFileReturnsTheOpenErrorAndRunsNoEvent) {
  RecordingParser parser;
  InstallerStatus status = parser.LoadXMLFromFile(At("missing.xml").c_str());
  EXPECT_EQ(status.code, StatusError);
  EXPECT_NE(status.message.find("(InstallerFile::Open)"), std::string::npos);
  EXPECT_TRUE(parser.events.empty());
  EXPECT_EQ(parser.GetWorstStatus().code, StatusError);
}

// Documents around the chunk size, with a multi-byte character and an entity across the boundary of
// 131,072 bytes, give the same events from a file as from memory.
TEST_F(XMLParserTest, ChunkBoundariesDoNotChangeTheEvents) {
  const std::string head = "<r>";
  const std::string tail = "</r>";
  for (size_t total : {size_t{131072}, size_t{131073}, size_t{131071}, size_t{3 * 131072 + 5}}) {
    for (const char* straddle : {"\xc3\xa9", "&amp;"}) {
      // Filler so that the straddling piece starts one byte before the boundary.
      std::string body(131071 - head.size(), 'x');
      body += straddle;
      const size_t fixed = head.size() + body.size() + tail.size();
      if (fixed > total) continue;
      body += std::string(total - fixed, 'y');
      const std::string xml = head + body + tail;
      ASSERT_EQ(xml.size(), total);
      Put("chunk.xml", xml);
      RecordingParser fromFile;
      InstallerStatus status = fromFile.LoadXMLFromFile(At("chunk.xml").c_str());
      EXPECT_EQ(status.code, StatusOk) << total << " " << status.message;
      RecordingParser fromMemory;
      fromMemory.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
      EXPECT_EQ(fromFile.events, fromMemory.events) << total;
    }
  }
}

// Attribute values and runs of text up to the cap are read; one byte more ends the parse with the size
// error, from memory and from a file alike, and so does a tag, a comment or a text that never ends.
TEST_F(XMLParserTest, ItemsAboveTheCapAreRefused) {
  const std::string cap(XMLParser::kMaxItemSize, 'v');
  const std::string half(XMLParser::kMaxItemSize / 2 + 1, 't');
  const struct {
    const char* what;
    std::string xml;
    bool refused;
  } cases[] = {
      {"value at the cap", "<r a=\"" + cap + "\"/>", false},
      {"value above the cap", "<r a=\"" + cap + "v\"/>", true},
      {"second value above the cap", "<r a=\"1\" b=\"" + cap + "v\"/>", true},
      {"value grown by an entity", "<!DOCTYPE r [<!ENTITY e \"eeee\">]><r a=\"" +
                                       std::string(XMLParser::kMaxItemSize - 2, 'v') + "&e;\"/>", true},
      {"text at the cap", "<r>" + cap + "</r>", false},
      {"text above the cap", "<r>" + cap + "t</r>", true},
      {"CDATA above the cap", "<r><![CDATA[" + cap + "t]]></r>", true},
      {"two texts split by an element", "<r>" + half + "<e/>" + half + "</r>", false},
      {"unfinished tag", "<r a=\"" + cap + cap, true},
      {"unfinished comment", "<r><!--" + cap + cap, true},
  };
  for (const auto& c : cases) {
    Put("item.xml", c.xml);
    RecordingParser fromMemory;
    const InstallerStatus memory = fromMemory.LoadXMLFromMemory(c.xml.data(), static_cast<int32_t>(c.xml.size()));
    RecordingParser fromFile;
    const InstallerStatus file = fromFile.LoadXMLFromFile(At("item.xml").c_str());
    const std::string refusal = "An attribute value, a text or a tag is larger than 1048576 bytes at line 1";
    if (c.refused) {
      EXPECT_EQ(memory.code, StatusError) << c.what;
      EXPECT_EQ(memory.message.rfind(refusal + ". <ContactTechSupport> (XMLParser::LoadXMLFromMemory)", 0), 0u)
          << c.what << ": " << memory.message;
      EXPECT_EQ(file.message, refusal + " of \"" + At("item.xml") + "\". <ContactTechSupport> (XMLParser::InternalLoad)")
          << c.what;
      for (const std::string& e : fromFile.events) EXPECT_LE(e.size(), XMLParser::kMaxItemSize + 8) << c.what;
    } else {
      EXPECT_EQ(memory.code, StatusOk) << c.what << ": " << memory.message;
      EXPECT_EQ(file.code, StatusOk) << c.what << ": " << file.message;
      EXPECT_EQ(fromFile.events, fromMemory.events) << c.what;
    }
  }
}

// A 64 MiB attribute value is refused once its first mebibytes have been read: the rest of the file
// is never read, and nothing of it is held.
TEST_F(XMLParserTest, AHugeValueIsRefusedBeforeTheRestIsRead) {
  constexpr size_t kSize = size_t{64} << 20;
  std::string xml = "<r a=\"";
  xml.resize(kSize - 3, 'v');
  xml += "\"/>";
  Put("huge.xml", xml);
  std::string().swap(xml);
  InstallerFile file;
  ASSERT_FALSE(file.Open(At("huge.xml").c_str()).IsError());
  RecordingParser parser;
  const InstallerStatus status = parser.InternalLoad(file.GetHandle(), "huge.xml");
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.message.rfind("An attribute value, a text or a tag is larger than", 0), 0u) << status.message;
  EXPECT_EQ(parser.events, std::vector<std::string>{"start-document"});
  // All but the first two mebibytes are still there to be read.
  std::vector<char> rest(kSize - (size_t{2} << 20));
  EXPECT_FALSE(file.Read(static_cast<uint32_t>(rest.size()), rest.data()).IsError());
}

// InternalLoad reads the reported size from the handle's current position: a file that ends before
// that is a read error, not a document cut short.
TEST_F(XMLParserTest, InternalLoadFromAMovedPositionEndsInAReadError) {
  Put("offset.xml", "JUNK<r>ok</r>");
  InstallerFile file;
  ASSERT_FALSE(file.Open(At("offset.xml").c_str()).IsError());
  char skip[4];
  ASSERT_FALSE(file.Read(4, skip).IsError());
  RecordingParser parser;
  InstallerStatus status = parser.InternalLoad(file.GetHandle(), "offset.xml");
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.message.rfind("<MediaError", 0), 0u) << status.message;
  EXPECT_NE(status.message.find("(XMLParser::InternalLoad)"), std::string::npos);
}

}  // namespace

// The streaming manifest builder: the server configuration document's cases, the ".mfil" text byte
// for byte, the component-list split, and the configuration fetched once from a loopback server (the
// fault server counts the requests; nginx serves it as a real server does). The version service's
// answers come from a poster of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kestrune/Streaming/ManifestBuilder.h"
#include "Support/FaultServer.h"
#include "Support/NginxServer.h"

namespace {

using Kestrune::Streaming::ComponentAnswers;
using Kestrune::Streaming::ComponentKey;
using Kestrune::Streaming::ComponentKeyList;
using Kestrune::Streaming::StreamingManifestBuilder;

// What the scripted version service answers, and how often it was asked.
struct ScriptedService {
  bool succeed = true;
  ComponentAnswers answers;
  int posts = 0;
  ComponentKeyList lastRecords;
  std::string lastURL;
};
// The poster is a plain function without a context argument, so it reaches the fixture's script
// through this pointer. It must be set whenever ScriptedPost can be called, as it is used without
// a null check.
ScriptedService* gService = nullptr;

// The request is recorded before the outcome is decided, so a test can inspect a failed post too.
// On failure the answers are left untouched and the reason goes into the failure text, which the
// builder includes in its own message.
bool ScriptedPost(Version::ComponentCatalog*, const std::string& url, const ComponentKeyList& records,
                  ComponentAnswers* answers, std::string* failure) {
  ++gService->posts;
  gService->lastRecords = records;
  gService->lastURL = url;
  if (!gService->succeed) {
    *failure = "HTTP status 503";
    return false;
  }
  *answers = gService->answers;
  return true;
}

class ManifestBuilderTest : public ::testing::Test {
 protected:
  // The script is in place before the poster that reads it is installed. The builder comes back
  // through an out pointer and must be handed to Destroy.
  void SetUp() override {
    gService = &service_;
    Kestrune::Streaming::SetComponentRecordPoster(&ScriptedPost);
    StreamingManifestBuilder::Create(&builder_, nullptr, "LoF");
  }
  // The scripted poster is taken out before its pointer is cleared, so no call can reach it with a
  // null gService.
  void TearDown() override {
    StreamingManifestBuilder::Destroy(builder_);
    Kestrune::Streaming::SetComponentRecordPoster(nullptr);
    gService = nullptr;
  }

  // The product's answer naming the configuration URL and the name items c (third) and d (fourth).
  void AnswerWith(const std::string& text) {
    service_.answers = {{ComponentKey{"LoF", "enUS", "", "1"}, text}};
    // Two records are asked for but only one is answered, so just the first gets a list. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(builder_->LoadComponentLists({ComponentKey{"LoF", "enUS", "", "1"}, ComponentKey{"Velm", "Win", "", "1"}},
                                             "http://127.0.0.1:1/version"));
  }

  ScriptedService service_;
  StreamingManifestBuilder* builder_ = nullptr;
};

// The number of items is the number of semicolons plus one, so even an empty text gives one empty
// item.
TEST(ComponentList, Split) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a;b;c;d", {"a", "b", "c", "d"}},
      {"  a ;  b ; c", {"a ", "b ", "c"}},  // leading spaces skipped, trailing ones kept
      {"a;b;", {"a", "b", ""}},             // a final ';' gives a last, empty item
      {"a;;c", {"a", "", "c"}},
      {"", {""}},
      {"   ", {""}},
      {" a\tb ; c", {"a\tb ", "c"}},  // only spaces are skipped
  };
  for (const Case& c : cases) EXPECT_EQ(Kestrune::Streaming::SplitComponentList(c.text), c.items) << c.text;
}

TEST(ComponentList, KeysOrderByFourCharacterCodesOnly) {
  const ComponentKey a{"LoF", "enUS", "", "1"};
  const ComponentKey sameCodes{"LoF", "enUS", "elsewhere", "2"};
  // "LoFX-extra" is cut to "LoFX" and "enUS-more" to "enUS", so this key ranks equal to the plain
  // pair checked below.
  const ComponentKey longer{"LoFX-extra", "enUS-more", "", "1"};  // the codes keep four characters
  // Neither key is less than the other, which makes them the same key to an ordered container,
  // even though their last two fields differ.
  EXPECT_FALSE(a < sameCodes);
  EXPECT_FALSE(sameCodes < a);
  EXPECT_TRUE(a < longer);
  EXPECT_FALSE(ComponentKey({"LoFX", "enUS", "", ""}) < longer);
  EXPECT_FALSE(longer < ComponentKey({"LoFX", "enUS", "", ""}));
  // With equal programs it is the second code that decides: "deDE" sorts before "enUS".
  EXPECT_TRUE(ComponentKey({"LoF", "deDE", "", ""}) < a);
}

TEST_F(ManifestBuilderTest, ConfigurationDocumentCases) {
  struct Case {
    const char* label;
    const char* document;
    // The expected result of the parse. It can be false while servers were still collected.
    bool loaded;
    std::vector<std::pair<std::string, std::string>> servers;  // id, url
    size_t thresholds;
    size_t settings;
  };
  // Entries are recorded as each start tag is read, and only inside a version section whose
  // product matches exactly. That is why the malformed document yields both servers: the error
  // appears at the closing version tag, after both start tags. The line ends are written as
  // character references because XML turns raw ones in attributes into spaces. The manifest is a
  // text of lines, so an id holding a line end would add a line of its own, such as "file=x".
  const Case cases[] = {
      {"only the second version section names the product",
       "<cfg><version product=\"H2\"><server id=\"a\" url=\"http://a/\"/></version>"
       "<version product=\"LoF\"><server id=\"b\" url=\"http://b/\"/><server id=\"c\" url=\"http://c/\"/></version></cfg>",
       true,
       {{"b", "http://b/"}, {"c", "http://c/"}},
       0,
       0},
      {"an empty id is not recorded",
       "<x><version product=\"LoF\"><server id=\"\" url=\"http://a/\"/><server url=\"http://b/\" id=\"b\"/></version></x>",
       true,
       {{"b", "http://b/"}},
       0,
       0},
      {"extra attributes after the pair keep the first complete pair",
       "<x><version product=\"LoF\"><server url=\"http://a/\" id=\"a\" url2=\"u\" id2=\"i\" extra=\"e\"/></version></x>",
       true,
       {{"a", "http://a/"}},
       0,
       0},
      {"a threshold without yellow records nothing",
       "<x><version product=\"LoF\"><threshold speed=\"10\" red=\"1\"/>"
       "<threshold speed=\"20\" red=\"2\" yellow=\"3\"/></version></x>",
       true,
       {},
       1,
       0},
      {"settings need a name",
       "<x><version product=\"LoF\"><setting name=\"a\" value=\"1\"/><setting name=\"\" value=\"2\"/>"
       "<setting value=\"3\"/></version></x>",
       true,
       {},
       0,
       1},
      {"elements outside a matching section do not count",
       "<x><server id=\"a\" url=\"http://a/\"/><version product=\"LoF\"/><server id=\"b\" url=\"http://b/\"/></x>",
       true,
       {},
       0,
       0},
      {"element names are compared with case",
       "<x><Version product=\"LoF\"><server id=\"a\" url=\"http://a/\"/></Version>"
       "<version product=\"lof\"><server id=\"b\" url=\"http://b/\"/></version></x>",
       true,
       {},
       0,
       0},
      {"malformed XML keeps the entries before the error and leaves the flag clear",
       "<x><version product=\"LoF\"><server id=\"a\" url=\"http://a/\"/><server id=\"b\" url=\"http://b/\"></x>",
       false,
       {{"a", "http://a/"}, {"b", "http://b/"}},
       0,
       0},
      {"an empty document is not well-formed", "", false, {}, 0, 0},
      {"a CR or LF in an id or URL keeps the server out",
       "<x><version product=\"LoF\"><server id=\"a&#13;&#10;file=x\" url=\"http://a/\"/>"
       "<server id=\"b\" url=\"http://b/&#10;manifest=http://evil/\"/><server id=\"c\" url=\"http://c/\"/></version></x>",
       true,
       {{"c", "http://c/"}},
       0,
       0},
  };
  for (const Case& c : cases) {
    StreamingManifestBuilder* builder = nullptr;
    // A new builder for each document keeps the entries of one case out of the next.
    StreamingManifestBuilder::Create(&builder, nullptr, "LoF");
    EXPECT_EQ(builder->ParseServerConfiguration(c.document), c.loaded) << c.label;
    std::vector<std::pair<std::string, std::string>> servers;
    for (const auto& s : builder->Servers()) servers.emplace_back(s.id, s.url);
    EXPECT_EQ(servers, c.servers) << c.label;
    EXPECT_EQ(builder->Thresholds().size(), c.thresholds) << c.label;
    EXPECT_EQ(builder->Settings().size(), c.settings) << c.label;
    StreamingManifestBuilder::Destroy(builder);
  }
}

TEST_F(ManifestBuilderTest, ThresholdAndSettingValues) {
  // The attributes may come in any order. 9000000000 doesn't fit in 32 bits, so the speed needs a
  // wider type. Reading a number stops at the first character that isn't part of it, which turns
  // "-2x" into -2.
  ASSERT_TRUE(builder_->ParseServerConfiguration(
      "<x><version product=\"LoF\"><threshold yellow=\"7\" speed=\"9000000000\" red=\"-2x\"/>"
      "<setting name=\"k\" value=\"v1\"/><setting name=\"k\" value=\"v2\"/></version></x>"));
  ASSERT_EQ(builder_->Thresholds().size(), 1u);
  EXPECT_EQ(builder_->Thresholds()[0].speed, 9000000000);
  EXPECT_EQ(builder_->Thresholds()[0].red, -2);
  EXPECT_EQ(builder_->Thresholds()[0].yellow, 7);
  // A repeated setting name overwrites the earlier value.
  EXPECT_EQ(builder_->Settings().at("k"), "v2");
}

TEST_F(ManifestBuilderTest, TextBytesAndPartialName) {
  // The configuration URL names nothing that answers: the servers come from a parsed document.
  AnswerWith("http://127.0.0.1:1/cfg.xml;unused;c;d");
  // Parsing a document directly counts as loading the configuration, so BuildText below uses these
  // servers and has no need of the URL in the list.
  ASSERT_TRUE(builder_->ParseServerConfiguration(
      "<x><version product=\"LoF\"><server id=\"s1\" url=\"http://one/\"/><server id=\"s2\" url=\"http://two/x/\"/>"
      "</version></x>"));
  // The starting content shows that BuildText replaces the string instead of appending to it.
  std::string text = "old content";
  EXPECT_TRUE(builder_->BuildText("LoF", "enUS", "1", text));
  // Each line ends in CR LF except the last. The partial name is the product in lower case, then
  // the fourth list item and then the third, so "c;d" becomes "lof-d-c".
  EXPECT_EQ(text,
            "version=2\r\nserver=s1\r\n\tlocation=http://one/\r\nserver=s2\r\n\tlocation=http://two/x/\r\n"
            "manifest_partial=lof-d-c.mfil");
  EXPECT_EQ(builder_->GetPartialManifestName(), "lof-d-c.mfil");
  EXPECT_EQ(builder_->ConfigurationURL(), "http://127.0.0.1:1/cfg.xml");
}

TEST_F(ManifestBuilderTest, LongServerLinesAreNeverCut) {
  // The URL is over 3000 characters long, so building the line in a small buffer of fixed size
  // would show up as a shortened location.
  const std::string url = "http://one/" + std::string(3000, 'u') + "/";
  ASSERT_TRUE(builder_->ParseServerConfiguration("<x><version product=\"LoF\"><server id=\"s1\" url=\"" + url +
                                                 "\"/></version></x>"));
  std::string text;
  EXPECT_TRUE(builder_->BuildText("LoF", "enUS", "1", text));
  // No component list was loaded here, so both name parts are empty and only their hyphens remain.
  EXPECT_EQ(text, "version=2\r\nserver=s1\r\n\tlocation=" + url + "\r\nmanifest_partial=lof--.mfil");
}

TEST_F(ManifestBuilderTest, MissingOrShortListGivesATextWithoutServers) {
  struct Case {
    const char* label;
    ComponentAnswers answers;
  };
  // A usable list belongs to the product and has at least four items. An answer for another
  // program doesn't count, and three items are treated like none. In the last case the name item
  // would put a "file=x" line into the manifest, so the names are left out altogether.
  const Case cases[] = {
      {"no answer for the product", {{ComponentKey{"Velm", "Win", "", "1"}, "http://x/;a;b;c"}}},
      {"three items", {{ComponentKey{"LoF", "enUS", "", "1"}, "http://127.0.0.1:1/;a;b"}}},
      {"a name item with a line end", {{ComponentKey{"LoF", "enUS", "", "1"}, "http://127.0.0.1:1/;a;b\r\nfile=x;d"}}},
  };
  for (const Case& c : cases) {
    StreamingManifestBuilder* builder = nullptr;
    StreamingManifestBuilder::Create(&builder, nullptr, "LoF");
    service_.answers = c.answers;
    // The result tells whether the post succeeded, not whether the answers are usable, so it is
    // true even when the product has no answer.
    ASSERT_TRUE(builder->LoadComponentLists({ComponentKey{"LoF", "enUS", "", "1"}}, "http://127.0.0.1:1/v"));
    std::string text;
    // An unusable list isn't an error for BuildText: it still returns true and writes a manifest
    // without servers.
    EXPECT_TRUE(builder->BuildText("LoF", "enUS", "1", text)) << c.label;
    EXPECT_EQ(text, "version=2\r\nmanifest_partial=lof--.mfil") << c.label;
    EXPECT_FALSE(builder->IsConfigurationLoaded()) << c.label;
    StreamingManifestBuilder::Destroy(builder);
  }
}

TEST_F(ManifestBuilderTest, LoadComponentListsReportsThePostAndReplacesTheLists) {
  AnswerWith(" http://x/ ; b;c;d;");
  ASSERT_EQ(builder_->ComponentLists().size(), 1u);
  // The splitting rules show here on a real answer: the space before the URL is dropped, the one
  // after it is kept, and the final semicolon adds an empty fifth item.
  EXPECT_EQ(builder_->ComponentLists().begin()->second, (std::vector<std::string>{"http://x/ ", "b", "c", "d", ""}));
  EXPECT_EQ(service_.lastURL, "http://127.0.0.1:1/version");
  ASSERT_EQ(service_.lastRecords.size(), 2u);
  EXPECT_EQ(service_.lastRecords[1].program, "Velm");

  // The lists from the successful call above must not survive a failed one, or the builder would
  // go on working with outdated answers.
  service_.succeed = false;
  EXPECT_FALSE(builder_->LoadComponentLists({ComponentKey{"LoF", "enUS", "", "1"}}, "http://user:pw@127.0.0.1:1/v?k=1"));
  EXPECT_TRUE(builder_->ComponentLists().empty());
  // The service and why, without the credentials or query of its URL.
  EXPECT_EQ(builder_->Failure(), "The version service http://127.0.0.1:1/v failed: HTTP status 503.");

  Kestrune::Streaming::SetComponentRecordPoster(nullptr);
  EXPECT_FALSE(builder_->LoadComponentLists({ComponentKey{"LoF", "enUS", "", "1"}}, "http://127.0.0.1:1/v"));
}

// The configuration host, scripted: it answers every GET with the status and document given.
class ConfigurationFetch : public ManifestBuilderTest {
 protected:
  // The handler copies the status and the document because the server keeps calling it after this
  // function has returned.
  void Serve(int status, const std::string& document) {
    ASSERT_TRUE(server_.Start([status, document](const StreamingTest::RecordedRequest&) {
      return StreamingTest::FaultReply{StreamingTest::HttpResponse(status, document)};
    }));
    // The server is started first, so the list names a URL that already answers. The third and
    // fourth items end up in the partial name in reverse order, giving "lof-tag-" followed by the
    // digits.
    AnswerWith(server_.Url("cfg.xml") + ";x;0123456789abcdef0123456789abcdef;tag");
  }
  StreamingTest::FaultServer server_;
};

// The fault server and nginx tests share this document, so both expect the same single server in
// the text.
const char* const kDocument =
    "<servers><version product=\"LoF\"><server id=\"s1\" url=\"http://one/\"/></version></servers>";

TEST_F(ConfigurationFetch, ASecondBuildTextDoesNotFetchAgain) {
  Serve(200, kDocument);
  std::string first;
  std::string second;
  // The first build fetches the document named by the list and sets the loaded flag. The second
  // finds the flag set and writes the same text from the servers it already holds.
  EXPECT_TRUE(builder_->BuildText("LoF", "enUS", "1", first));
  EXPECT_TRUE(builder_->IsConfigurationLoaded());
  EXPECT_EQ(builder_->Failure(), "");
  EXPECT_TRUE(builder_->BuildText("LoF", "enUS", "1", second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first,
            "version=2\r\nserver=s1\r\n\tlocation=http://one/\r\n"
            "manifest_partial=lof-tag-0123456789abcdef0123456789abcdef.mfil");
  const auto requests = server_.Requests();
  // Equal texts alone wouldn't prove this, since a second fetch would give the same result; the
  // request count does.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/cfg.xml");
}

TEST_F(ConfigurationFetch, UnusableAnswersAreNotParsedAndAreFetchedAgain) {
  struct Case {
    int status;
    std::string body;
    const char* why;  // what the builder's failure says after the document's URL
  };
  // The body is a valid document in the first three cases, so its servers would appear in the text
  // if the status were ignored. The last case has a good status but nothing to parse.
  const Case cases[] = {{204, kDocument, "the answer was empty"},
                        {404, kDocument, "HTTP status 404"},
                        {500, kDocument, "HTTP status 500"},
                        {200, "", "the answer was empty"}};
  for (const Case& c : cases) {
    StreamingManifestBuilder* builder = nullptr;
    StreamingManifestBuilder::Create(&builder, nullptr, "LoF");
    // Each case has its own server, so the request count below starts at zero. It also ends with
    // the loop body, which is why the handler may refer to the case instead of copying it.
    StreamingTest::FaultServer server;
    ASSERT_TRUE(server.Start([&c](const StreamingTest::RecordedRequest&) {
      // The 204 offers a body too: an empty answer whatever follows it.
      return StreamingTest::FaultReply{StreamingTest::HttpResponse(c.status, c.body)};
    }));
    service_.answers = {{ComponentKey{"LoF", "enUS", "", "1"}, server.Url("cfg.xml") + ";x;c;d"}};
    ASSERT_TRUE(builder->LoadComponentLists({ComponentKey{"LoF", "enUS", "", "1"}}, "http://127.0.0.1:1/v"));
    std::string text;
    EXPECT_TRUE(builder->BuildText("LoF", "enUS", "1", text));
    // A failed download costs only the servers. The partial name comes from the component list and
    // is still complete.
    EXPECT_EQ(text, "version=2\r\nmanifest_partial=lof-d-c.mfil") << c.status;
    EXPECT_FALSE(builder->IsConfigurationLoaded()) << c.status;
    EXPECT_EQ(builder->Failure(),
              "The download of the server configuration " + server.Url("cfg.xml") + " failed: " + c.why + ".");
    EXPECT_TRUE(builder->BuildText("LoF", "enUS", "1", text));
    EXPECT_EQ(server.Requests().size(), 2u) << c.status;  // not loaded: the next build asks again
    StreamingManifestBuilder::Destroy(builder);
  }
}

TEST_F(ManifestBuilderTest, ConfigurationFromNginx) {
  StreamingTest::NginxServer nginx;
  std::string error;
  // A machine where nginx can't be started skips the test with the reason, instead of reporting a
  // failure of the builder.
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  nginx.Put("config/servers.xml", kDocument);
  AnswerWith(nginx.Url("config/servers.xml") + ";x;c;d");
  std::string text;
  EXPECT_TRUE(builder_->BuildText("LoF", "enUS", "1", text));
  // The text must match what the same document gives through the fault server, apart from the name
  // items of this list.
  EXPECT_EQ(text, "version=2\r\nserver=s1\r\n\tlocation=http://one/\r\nmanifest_partial=lof-d-c.mfil");
}

}  // namespace

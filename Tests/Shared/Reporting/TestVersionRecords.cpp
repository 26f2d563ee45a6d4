// Version records: the version document, the reply parser, and posts to a recording server on a
// loopback port (its request, a first attempt that fails, two failures, a malformed or an oversized
// reply), with the time-out doubling seen through a request runner of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Shared/Reporting/VersionRecords.h"

namespace {

using Version::ComponentRecord;
using Version::ComponentRecordList;
using Version::ComponentTextMap;
using StreamingTest::FaultReply;
using StreamingTest::FaultServer;
using StreamingTest::HttpResponse;
using StreamingTest::RecordedRequest;

// The version may stay at its default in lookups: SendsThePostTheServiceExpects posts another
// version and still finds its text with a default record.
ComponentRecord Record(const char* program, const char* component, const char* version = "1.0.0.1") {
  return ComponentRecord(program, component, "", version);
}

// "<absent>" keeps a missing entry apart from one with empty text, which a matched record without
// text produces.
std::string Text(const ComponentTextMap& map, const ComponentRecord& key) {
  auto found = map.find(key);
  return found == map.end() ? "<absent>" : found->second;
}

// The map as "program/component=text" lines.
std::vector<std::string> Lines(const ComponentTextMap& map) {
  // The version is left out of the lines, and their order is that of the map, so two results
  // compare equal when they hold the same components and texts.
  std::vector<std::string> out;
  for (auto& [key, text] : map) out.push_back(key.program.ToString() + "/" + key.component.ToString() + "=" + text);
  return out;
}

// The writer replaces what the string held: "left over" is gone. An empty list still gives a start
// and an end tag, not a self-closed element.
TEST(VersionDocument, Layout) {
  std::string out = "left over";
  Version::WriteVersionDocument(out, "LoF", {});
  EXPECT_EQ(out, "<version program=\"LoF\"></version>");

  Version::WriteVersionDocument(out, "H2", {Record("LoF", "enUS", "1.2.3.4"), Record("H2", "base", "5.6.7.8")});
  EXPECT_EQ(out,
            "<version program=\"H2\"><record program=\"LoF\" component=\"enUS\" version=\"1.2.3.4\" />"
            "<record program=\"H2\" component=\"base\" version=\"5.6.7.8\" /></version>");
}

// A quote inside a value must not end the attribute, or the rest of the value would become
// attributes of its own. The long value shows that no fixed buffer limits the document.
TEST(VersionDocument, ValuesAreEscapedAndNeverCut) {
  std::string out;
  Version::WriteVersionDocument(out, "LoF", {Record("LoF", "enUS", "1.0\" evil=\"<x>&")});
  EXPECT_EQ(out,
            "<version program=\"LoF\"><record program=\"LoF\" component=\"enUS\" "
            "version=\"1.0&quot; evil=&quot;&lt;x&gt;&amp;\" /></version>");

  const std::string longVersion(5000, '7');
  Version::WriteVersionDocument(out, "LoF", {Record("LoF", "enUS", longVersion.c_str())});
  EXPECT_NE(out.find("version=\"" + longVersion + "\" />"), std::string::npos);
}

TEST(VersionReplyParser, Cases) {
  // "LoFX" has exactly four characters, so a reply's "LoFXYZ" matches it, while "LoF" does not
  // match "LoFX". The components differ from record to record, so a match by program alone would
  // show up in the results.
  const ComponentRecordList posted = {Record("LoF", "enUS"), Record("LoF", "deDE"), Record("LoFX", "frFR"),
                                      Record("H2", "base")};
  struct Case {
    const char* what;
    const char* reply;
    bool parses;
    std::vector<std::pair<ComponentRecord, std::string>> expected;
  } cases[] = {
      {"a matching record", "<r><record program=\"LoF\" component=\"enUS\">a;b</record></r>", true,
       {{Record("LoF", "enUS"), "a;b"}}},
      {"a second record for the same component finds none left",
       "<r><record program=\"LoF\" component=\"enUS\">a;b</record>"
       "<record program=\"LoF\" component=\"enUS\">c</record></r>",
       true, {{Record("LoF", "enUS"), "a;b"}}},
      {"the piece after a line break", "<r><record program=\"LoF\" component=\"deDE\">\nXYZ</record></r>", true,
       {{Record("LoF", "deDE"), "XYZ"}}},
      {"component before program is ignored", "<r><record component=\"enUS\" program=\"LoF\">t</record></r>", true,
       {}},
      {"a program is compared by its first four characters",
       "<r><record program=\"LoFXYZ\" component=\"frFR\">x</record>"
       "<record program=\"LoFXYZ\" component=\"enUS\">y</record></r>",
       true, {{Record("LoFX", "frFR"), "x"}}},
      {"a component that was not posted", "<r><record program=\"H2\" component=\"enUS\">t</record></r>", true, {}},
      {"a component value longer than four characters", "<r><record program=\"H2\" component=\"baseX\">t</record></r>",
       true, {}},
      {"a matched record without text", "<record program=\"H2\" component=\"base\" extra=\"1\"/>", true,
       {{Record("H2", "base"), ""}}},
      {"other elements and text outside records",
       "<r>loose<other program=\"LoF\" component=\"enUS\">no</other>"
       "<record program=\"LoF\" component=\"enUS\"><inner>deep</inner></record></r>",
       true, {{Record("LoF", "enUS"), "deep"}}},
      {"not well-formed", "<r><record program=\"LoF\" component=\"enUS\">a</r>", false, {}},
      {"not XML", "plain text", false, {}},
  };
  for (const Case& c : cases) {
    // A matched record is used up, as the second case shows, so each case needs a parser that
    // starts from the full posted list.
    Version::VersionReplyParser parser(posted);
    EXPECT_EQ(parser.Parse(c.reply), c.parses) << c.what;
    if (!c.parses) continue;
    // The entry put in beforehand must be gone afterwards: CopyResult replaces the whole map
    // instead of adding to it, even when the reply matched nothing.
    ComponentTextMap result = {{Record("XX", "YY"), "replaced"}};
    parser.CopyResult(result);
    ComponentTextMap expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(Lines(result), Lines(expected)) << c.what;
  }
}

// A server that answers each request by a list of replies, the last one repeated.
class VersionPost : public ::testing::Test {
 protected:
  // The list must hold at least one reply, since the last one is repeated. It is stored before the
  // server starts because the handler reads it from then on.
  void StartServer(std::vector<FaultReply> replies) {
    replies_ = std::move(replies);
    ASSERT_TRUE(server_.Start([this](const RecordedRequest&) {
      // With two replies, requests 0 and 1 get their own and request 2 gets reply 1 again.
      const size_t at = next_ < replies_.size() ? next_ : replies_.size() - 1;
      ++next_;
      return replies_[at];
    }));
  }
  // The handler uses replies_ and next_, which are destroyed before server_, the member declared
  // first. Stopping here ends the handler's calls while both still exist.
  void TearDown() override { server_.Stop(); }

  static FaultReply Answer(const std::string& body) { return {HttpResponse(200, body), FaultReply::After::kClose}; }
  // The connection closes without a single byte of reply, which the client has to count as a
  // failed attempt.
  static FaultReply Close() { return {"", FaultReply::After::kClose}; }

  // The catalog from Get(0) posts under the program "LoF"; the expected document in
  // SendsThePostTheServiceExpects depends on that.
  bool Post(const ComponentRecordList& records, ComponentTextMap* out) {
    return Version::PostComponentRecords(Version::ComponentCatalog::Get(0), server_.Url("versions"), records, out);
  }

  FaultServer server_;
  std::vector<FaultReply> replies_;
  size_t next_ = 0;  // under the server's lock
};

// Pins the request down: the path, the content type, which is "text/html" although the body is
// XML, and the line break that follows the document inside the body.
TEST_F(VersionPost, SendsThePostTheServiceExpects) {
  StartServer({Answer("<r><record program=\"LoF\" component=\"enUS\">a;b</record></r>")});
  const ComponentRecordList records = {Record("LoF", "enUS", "3.3.5.12340")};
  ComponentTextMap out;
  ASSERT_TRUE(Post(records, &out));
  EXPECT_EQ(Text(out, Record("LoF", "enUS")), "a;b");

  const std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/versions");
  EXPECT_EQ(requests[0].Header("Content-type"), "text/html");
  std::string document;
  Version::WriteVersionDocument(document, "LoF", records);
  EXPECT_EQ(requests[0].body, document + "\r\n");
}

// The text "second" can only come from the second reply, and the two recorded requests show that
// the first attempt did reach the server.
TEST_F(VersionPost, ASecondAttemptFollowsAFailedFirst) {
  StartServer({Close(), Answer("<r><record program=\"LoF\" component=\"enUS\">second</record></r>")});
  ComponentTextMap out;
  ASSERT_TRUE(Post({Record("LoF", "enUS")}, &out));
  EXPECT_EQ(Text(out, Record("LoF", "enUS")), "second");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(VersionPost, TwoFailuresLeaveTheMapUnchanged) {
  StartServer({Close()});
  ComponentTextMap out = {{Record("LoF", "enUS"), "kept"}};
  EXPECT_FALSE(Post({Record("LoF", "enUS")}, &out));
  EXPECT_EQ(Text(out, Record("LoF", "enUS")), "kept");
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(server_.Requests().size(), 2u);  // no third attempt
}

// The reply arrives complete, but its status makes the attempt fail. The single scripted reply is
// repeated, so the second attempt fails in the same way.
TEST_F(VersionPost, AnErrorStatusCountsAsAFailedAttempt) {
  StartServer({{HttpResponse(500, "no"), FaultReply::After::kClose}});
  ComponentTextMap out;
  EXPECT_FALSE(Post({Record("LoF", "enUS")}, &out));
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// A delivered reply with status 200 settles the post, whatever its body holds: the call returns
// true, the map stays as it was, and no second request follows. This differs from a well-formed
// reply without matches, whose empty result the parser copies over the map.
TEST(VersionPostReplies, EmptyOrMalformedRepliesSucceedWithoutChange) {
  for (const char* reply : {"", "<r><record program=\"LoF\" component=\"enUS\">x</r>"}) {
    // A new server for each reply, so that the request count below covers one post only.
    FaultServer server;
    ASSERT_TRUE(server.Start([reply](const RecordedRequest&) {
      return FaultReply{HttpResponse(200, reply), FaultReply::After::kClose};
    }));
    ComponentTextMap out = {{Record("LoF", "enUS"), "kept"}};
    EXPECT_TRUE(Version::PostComponentRecords(Version::ComponentCatalog::Get(0), server.Url("v"),
                                              {Record("LoF", "enUS")}, &out))
        << reply;
    EXPECT_EQ(Lines(out), std::vector<std::string>{"LoF/enUS=kept"}) << reply;
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(VersionPost, AReplyAboveOneMebibyteFailsItsAttempt) {
  // The tags add 7 characters to the limit. The document is well-formed, so without the limit the
  // first attempt would succeed with no text, and "small" would never be asked for.
  const std::string big = "<r>" + std::string(Version::kMaxVersionReply, ' ') + "</r>";
  StartServer({Answer(big), Answer("<r><record program=\"LoF\" component=\"enUS\">small</record></r>")});
  ComponentTextMap out;
  ASSERT_TRUE(Post({Record("LoF", "enUS")}, &out));
  EXPECT_EQ(Text(out, Record("LoF", "enUS")), "small");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// The request runner seam: each attempt's time-out, and the end the script gives it.
struct ScriptedRunner {
  // Static because Run is a static function and has no object to keep them in. The number of
  // time-outs recorded so far also serves as the number of the current attempt.
  static std::vector<uint32_t> timeouts;
  static std::vector<int32_t> ends;  // -1: the request does not start
  // Returning false means that the request never started, and the callback then hears nothing.
  // Otherwise the callback is completed before the function returns, so no thread or network is
  // involved.
  static bool Run(const char*, Kestrune::URL::DownloadCallback* callback) {
    const size_t attempt = timeouts.size();
    timeouts.push_back(callback->GetTimeout());
    // Attempts beyond the script succeed. An unwanted extra attempt thus appears as one time-out
    // too many instead of reading past the list.
    const int32_t end = attempt < ends.size() ? ends[attempt] : 0;
    if (end < 0) return false;
    callback->OnComplete(end);
    return true;
  }
};
std::vector<uint32_t> ScriptedRunner::timeouts;
std::vector<int32_t> ScriptedRunner::ends;

// Only an end of 2 doubles the time-out, from 15000 to 30000. Other failures, and requests that do
// not start, repeat at 15000. The recorded list also shows that there are never more than two
// attempts and that a success ends them.
TEST(VersionPostAttempts, TimeOutDoublesOnlyAfterStatusTwo) {
  struct Case {
    const char* what;
    std::vector<int32_t> ends;
    bool result;
    std::vector<uint32_t> timeouts;
  } cases[] = {
      {"a time-out, then a time-out", {2, 2}, false, {15000, 30000}},
      {"a time-out, then success", {2, 0}, true, {15000, 30000}},
      {"another failure keeps the time-out", {1, 0}, true, {15000, 15000}},
      {"not started twice", {-1, -1}, false, {15000, 15000}},
      {"success at once", {0}, true, {15000}},
  };
  for (const Case& c : cases) {
    // Must be empty for each case, since its length selects the scripted end.
    ScriptedRunner::timeouts.clear();
    ScriptedRunner::ends = c.ends;
    Version::SetRequestRunnerForTesting(&ScriptedRunner::Run);
    ComponentTextMap out;
    // Nothing has to listen at this address because the scripted runner ignores it. An empty
    // record list is posted like any other.
    EXPECT_EQ(Version::PostComponentRecords(Version::ComponentCatalog::Get(0), "http://127.0.0.1:1/", {}, &out),
              c.result)
        << c.what;
    // The runner is shared by the whole process; left in place it would swallow the posts of later
    // tests.
    Version::SetRequestRunnerForTesting(nullptr);
    EXPECT_EQ(ScriptedRunner::timeouts, c.timeouts) << c.what;
  }
}

}  // namespace

namespace {

// Posts from several threads at once, each with its own records, over the one HTTP thread: every
// caller gets the answer to its own document.
TEST(VersionPostThreads, ConcurrentPostsEachGetTheirOwnAnswer) {
  FaultServer server;
  ASSERT_TRUE(server.Start([](const RecordedRequest& request) {
    // The answer names the component the request posted.
    const size_t at = request.body.find("component=\"");
    const std::string component = at == std::string::npos ? "" : request.body.substr(at + 11, 4);
    return FaultReply{HttpResponse(200, "<r><record program=\"LoF\" component=\"" + component + "\">" + component +
                                            "-text</record></r>"),
                      FaultReply::After::kClose};
  }));
  const char* components[] = {"enUS", "deDE", "frFR", "koKR"};
  // The catalog is made once, before any post (start-up does so on the engine thread); its creation is
  // not meant to race.
  Version::ComponentCatalog* catalog = Version::ComponentCatalog::Get(0);
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element and the outer vector
  // never changes, so no lock is needed.
  std::vector<std::vector<std::string>> results(4);
  for (size_t i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        ComponentTextMap out;
        if (!Version::PostComponentRecords(catalog, server.Url("v"),
                                           {Record("LoF", components[i])}, &out))
          return;
        // Each round overwrites the one before, so the comparison after the join sees the last
        // round.
        results[i] = Lines(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(results[i], std::vector<std::string>{std::string("LoF/") + components[i] + "=" + components[i] + "-text"});
  // 4 threads with 5 rounds each, and every post answered at its first attempt; a single repeated
  // attempt would make it 21.
  EXPECT_EQ(server.Requests().size(), 20u);
}

}  // namespace

// The manifest readers: line splitting, the four formats, chains of manifests, the contained join of
// file names, and downloaded manifests with their MD5 names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/ManifestReaders.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/FileError.h"

namespace {

namespace M = Kestrune::Streaming::Manifests;
namespace F = Kestrune::File;
using M::Text;
using StreamingTest::FaultReply;
using StreamingTest::FaultServer;
using StreamingTest::RecordedRequest;

// Feeds manifest text to the readers from a string, from a file in a temporary folder or from a
// small HTTP server, then checks what they put into a ManifestSet and which texts they left in the
// error chain. The table tests call the line parsers directly and need no fixture. ReaderTest adds
// a root folder that is also the local source folder, and DownloadedManifestTest puts the server
// on top of that. Both the set and the error chain gather results over several reads, so tests
// clear the chain with SetErrorChain(nullptr) where older texts could be mistaken for new ones.
std::vector<std::string> ErrorTexts() {
  std::vector<std::string> texts;
  // The walk goes from the newest record back to the oldest, so front() is the outermost failure,
  // reported last, and its causes follow. An empty chain gives an empty vector, on which front()
  // must not be called.
  for (F::ErrorRecord* r = F::GetErrorChain(); r; r = r->previous) texts.push_back(r->text);
  return texts;
}

// Matches a whole text at any depth of the chain, so it also finds an inner cause below the
// outermost failure. A part of a text does not count; texts that end in a URL need the full URL.
bool HasError(const std::string& text) {
  for (const std::string& t : ErrorTexts())
    if (t == text) return true;
  return false;
}

TEST(ManifestLines, GetItemTagTable) {
  struct Line {
    bool hasKey;
    const char* key;
    const char* value;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"key and value", "a=b", {{true, "a", "b"}}},
      {"the value after the last '='", "a=b=c", {{true, "a", "c"}}},
      {"no '='", "abc", {{false, "", "abc"}}},
      {"runs of CR and LF end a line", "a=1\r\n\r\n\nb=2\r", {{true, "a", "1"}, {true, "b", "2"}}},
      {"a NUL ends the text", std::string("a=1\nb=2\0c=3", 11), {{true, "a", "1"}, {true, "b", "2"}}},
      {"nothing is trimmed", " a = b ", {{true, " a ", " b "}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // The cursor that GetItemTag moves forward from call to call; it must start at 0 for each
    // text. The loop below ends when the call returns false, which for the empty text is the first
    // call.
    size_t at = 0;
    M::ItemTag tag;
    std::vector<Line> got;
    std::vector<std::string> keys, values;
    while (M::GetItemTag(c.text.data(), c.text.size(), &at, &tag)) {
      // The strings are copied out at once because the same tag is filled again by the next call.
      // A Line holds bare pointers that would then dangle, so got carries only hasKey, and the
      // texts lie at the same index in keys and values.
      keys.emplace_back(tag.key.c_str());
      values.emplace_back(tag.value.c_str());
      got.push_back({tag.hasKey, nullptr, nullptr});
    }
    // This has to stop the test rather than only report, since the loop below uses got's indexes
    // on c.lines and would read past its end if too many lines came back.
    ASSERT_EQ(got.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].hasKey, c.lines[i].hasKey) << c.what;
      EXPECT_EQ(keys[i], c.lines[i].key) << c.what;
      EXPECT_EQ(values[i], c.lines[i].value) << c.what;
    }
  }
}

TEST(ManifestLines, SplitServerURLTable) {
  struct Case {
    const char* text;
    bool splits;
    const char* base;
    const char* rest;
  };
  const Case cases[] = {
      {"http://h/x/y", true, "http://h/", "x/y"},
      {"HTTP://h//x/y", true, "HTTP://h/", "x/y"},
      {"https://h:8080/x", true, "https://h:8080/", "x"},
      {"file:///srv/x", true, "file:///", "srv/x"},
      {"http://h", false, "", ""},
      {"ftp://h/x", false, "", ""},
      {"h/x", false, "", ""},
  };
  for (const Case& c : cases) {
    Text base, rest;
    EXPECT_EQ(M::SplitServerURL(c.text, &base, &rest), c.splits) << c.text;
    if (c.splits) {
      EXPECT_EQ(base, c.base) << c.text;
      EXPECT_EQ(rest, c.rest) << c.text;
    }
  }
}

TEST(ManifestLines, FileLineTable) {
  struct Case {
    const char* line;
    const char* name;
    int64_t size;
    const char* version;
    int32_t flags;
    bool sizeValid;
  };
  // Size and version count only when a ';' follows them, but the flags may end the line: "n;5;7"
  // keeps size 5 and drops the 7, while "n;;;5;;7;9" still yields flags 9. A size below 0 or above
  // 2^40 = 1099511627776 comes back as 0 with sizeValid false, which tells it apart from a line
  // that has no size.
  const Case cases[] = {
      {"n;1024;3;0", "n", 1024, "3", 0, true},
      {"n;5", "n", 0, "", 0, true},  // the size needs a ';' after it
      {"n;5;7", "n", 5, "", 0, true},
      {"n;;;5;;7;9", "n", 5, "7", 9, true},  // runs of ';' separate one field
      {"n;5;7;2;extra;", "n", 5, "7", 2, true},
      {"n", "n", 0, "", 0, true},
      {"n;-1;", "n", 0, "", 0, false},
      {"n;1099511627777;", "n", 0, "", 0, false},  // above 2^40
      {"n;99999999999999999999999;", "n", 0, "", 0, false},
      {"n;1099511627776;", "n", int64_t{1} << 40, "", 0, true},
  };
  for (const Case& c : cases) {
    const M::FileLine line = M::FileManifest::ParseFileLine(c.line);
    EXPECT_EQ(line.name, c.name) << c.line;
    EXPECT_EQ(line.size, c.size) << c.line;
    EXPECT_EQ(line.fileVersion, c.version) << c.line;
    EXPECT_EQ(line.flags, c.flags) << c.line;
    EXPECT_EQ(line.sizeValid, c.sizeValid) << c.line;
  }
}

TEST(ManifestLines, TransportLineTable) {
  struct Case {
    const char* line;
    bool parsed;
    const char* name;
    int32_t md5size, splitsize;
  };
  // Only the name's ';' is required; without it the line is refused, and missing numbers become 0.
  // A number too large for 32 bits is held at INT32_MAX instead of failing the line, unlike an
  // oversized file size in the table above.
  const Case cases[] = {
      {"t;16;64;", true, "t", 16, 64},
      {"t;16;64", true, "t", 16, 0},  // the third field needs a ';'
      {"t;16;64;9;", true, "t", 16, 64},
      {"t;", true, "t", 0, 0},
      {"t", false, "", 0, 0},
      {"t;99999999999;", true, "t", INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    M::TransportItem item;
    EXPECT_EQ(M::Transport::ParseTransportLine(c.line, &item), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(item.key, c.name) << c.line;
    EXPECT_EQ(item.md5size, c.md5size) << c.line;
    EXPECT_EQ(item.splitsize, c.splitsize) << c.line;
  }
}

class ReaderTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    set_.SetRoot(Text(root_.c_str()));
    // The folder plays the medium's: what its manifests name on the local disk lies there.
    Kestrune::Storage::SetLocalSourceFolder(root_);
  }
  // The source folder is set through a free function and not in set_, so it would outlive the
  // fixture. It is emptied here so that a later test does not inherit a folder that belonged to
  // this one.
  void TearDown() override {
    Kestrune::Storage::SetLocalSourceFolder("");
    FileTest::TempFolder::TearDown();
  }
  bool ReadV2(const std::string& text) { return M::ManifestInfo::ReadDirectFileFromBuffer(&set_, text.data(), text.size()); }
  bool ReadV1(const std::string& text) { return M::FileManifest::ReadDirectFileFromBuffer(&set_, text.data(), text.size()); }
  // File items are looked up by the canonical form of their full path under the root, not by the
  // name in the manifest, so lookups of file items go through this.
  std::string Canonical(const std::string& name) {
    return Kestrune::Streaming::GetCanonicalPath(At(name).c_str()).c_str();
  }
  // Shared by all reads of one test, so items of an earlier read are still there in a later one. A
  // test that needs a clean start per case makes its own set.
  M::ManifestSet set_;
};

TEST_F(ReaderTest, VersionTwoStatements) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    const char* error;
  };
  // A property belongs to the item opened before it, which is why "location" with no server fails.
  // The two digest rows break one rule each: 64 'x' have an accepted length but are not hex, and
  // 66 'a' are hex but two characters too long.
  const Case cases[] = {
      {"blanks around key and value", "server=s\r\n \t location \t = http://h/ \t\r\n", true, nullptr},
      {"a property before any item", "location=http://h/\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"an unknown kind", "folder=x\r\n", false, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"a line without '='", "server=s\r\nlocation\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"},
      {"a blank line without '='", "server=s\r\n \t \r\n", true, nullptr},
      {"a file name that climbs out", "file=../x\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"an absolute file name", "file=/etc/passwd\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"a negative size", "file=a\r\nsize=-1\r\n", false, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"a size above 2^40", "file=a\r\nsize=1099511627777\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"a size that does not fit", "file=a\r\nsize=99999999999999999999999\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"version 3 is only stored", "version=3\r\nserver=s\r\n", true, nullptr},
      {"chunk digests that are no hex", "file=a\r\nchunkdigests=" + std::string(64, 'x') + "\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"chunk digests of a broken length", "file=a\r\nchunkdigests=" + std::string(66, 'a') + "\r\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
  };
  for (const Case& c : cases) {
    F::SetErrorChain(nullptr);
    // A fresh set for each case, so that a server or file opened by one row cannot give the next
    // row's property an item to belong to.
    M::ManifestSet set;
    set.SetRoot(Text(root_.c_str()));
    EXPECT_EQ(M::ManifestInfo::ReadDirectFileFromBuffer(&set, c.text.data(), c.text.size()), c.ok) << c.what;
    if (c.error) {
      // Compares only the outermost text, and an empty chain is turned into "" so that a missing
      // error shows as a mismatch instead of undefined behaviour. Rows whose error is null check
      // the result alone.
      EXPECT_EQ(ErrorTexts().empty() ? "" : ErrorTexts().front(), c.error) << c.what;
    }
  }
}

TEST_F(ReaderTest, VersionTwoItems) {
  // GetItemTag leaves blanks in place, as its table shows, so the trimming of "location" and its
  // value is done by the statement reader on top of it.
  ASSERT_TRUE(ReadV2("version=3\r\nserver=s\r\n\tlocation = http://h/ \r\nfile=x=a.bin\r\n\tname=a.bin\r\n\tsize=7\r\n"));
  EXPECT_EQ(set_.version, 3);
  EXPECT_EQ(set_.FindServer("s")->location, "http://h/");
  const auto file = set_.FindFileItem(Text(Canonical("a.bin").c_str()));  // the text after the last '='
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 7);
}

TEST_F(ReaderTest, VersionOneInsideVersionTwo) {
  // After "version=1" the remaining lines are read in the older form: "f.bin;12;4;1" is name, size
  // 12, version 4 and flags 1, while a line with '=' becomes a parameter.
  ASSERT_TRUE(ReadV2("version=1\r\nisTrial=1\r\nd;0;\r\nf.bin;12;4;1\r\n"));
  EXPECT_EQ(set_.version, 1);
  EXPECT_EQ(set_.GetParameter("istrial"), "1");
  const auto file = set_.FindFileItem(Text(Canonical("f.bin").c_str()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 12);
  EXPECT_EQ(file->fileVersion, "4");
  EXPECT_EQ(file->flags, 1);
  // The line itself carries neither a path nor a transport item. The reader fills in this fixed
  // path name and uses the file's own name for the transport item.
  EXPECT_EQ(file->path, "old-version1-base");
  EXPECT_EQ(file->transportItem, "f.bin");
  EXPECT_TRUE(std::filesystem::is_directory(At("d")));  // a size-0 line is a folder, made under the root
}

TEST_F(ReaderTest, VersionOneFileNamesStayUnderTheRoot) {
  // Three ways out of the root: a leading "..", an absolute path, and a path that goes down one
  // folder and up two. Two of them have size 0, which would otherwise create a folder, hence the
  // check beside the root after the loop.
  for (const char* line : {"../escape;0;", "/tmp/escape;5;1;", "a/../../escape;0;"}) {
    F::SetErrorChain(nullptr);
    EXPECT_FALSE(ReadV1(line)) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/../escape"));
}

TEST_F(ReaderTest, VersionOneKeywords) {
  // The last two lines, one with no ';' and one whose URL does not split, are passed over without
  // failing the read. The same holds for the "source=ftp:" line in the main text below.
  Put("src.txt", "version=1\r\nsource=http://h/base/\r\nsp1;http://other/p/q\r\nnosemicolon\r\nbad;ftp://h/x\r\n");
  Put("tr.txt", "version=1\r\nf.bin;16;64;\r\n");
  const std::string text = "version=1\r\nsourcemanifest=" + At("src.txt") + "\r\ntransportmanifest=" + At("tr.txt") +
                           "\r\nbgpreloadsleep=5\r\nsource=ftp://ignored/x\r\n";
  ASSERT_TRUE(ReadV1(text));
  EXPECT_EQ(set_.GetParameter("bgpreloadsleep"), "5");
  EXPECT_EQ(set_.FindServer("http://h/")->location, "http://h/");
  EXPECT_FALSE(set_.FindServer("ftp://ignored/"));
  EXPECT_FALSE(set_.FindServer("http://other/"));  // a source line's server is not added
  ASSERT_TRUE(set_.FindTransport("f.bin"));
  EXPECT_EQ(set_.FindTransport("f.bin")->splitsize, 64);

  F::SetErrorChain(nullptr);
  // This reader takes no version 2, although the version 2 reader takes version 1 text. The
  // failures that follow share one uncleared chain, which works because the texts looked for
  // differ.
  EXPECT_FALSE(ReadV1("version=2\r\n"));
  EXPECT_FALSE(ReadV1("sourcemanifest=" + At("missing.txt") + "\r\n"));
  EXPECT_TRUE(HasError("SourceManifest::ReadDirectfile - failed to load file"));
  EXPECT_TRUE(HasError("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed"));
  EXPECT_FALSE(ReadV1("transportmanifest=" + At("missing.txt") + "\r\n"));
  EXPECT_TRUE(HasError("Transport::ReadDirectFile - failed to load file"));
}

// What a local manifest names on the local disk lies in the medium's folder: "file://" servers and
// sources elsewhere, or leaving it with "..", fail the read, as do further manifests elsewhere; a FIFO
// named as a manifest is never waited on.
TEST_F(ReaderTest, LocalPlacesStayInsideTheMediumsFolder) {
  const std::string outside = "/etc/";
  // Begins with the folder's own path, so comparing beginnings would accept it: "sub/.." returns
  // to the folder and the second ".." leaves it. The row with root_ + "x/" tests the other trap, a
  // sibling folder whose name starts with the same letters.
  const std::string climbing = At("sub/../../etc/");
  std::filesystem::create_directories(At("elsewhere"));
  Put("elsewhere/x.mfil", "version=2\r\n");
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a server inside", "version=2\r\nserver=s\r\nlocation=file://" + At("store/") + "\r\n", true},
      {"the folder itself", "version=2\r\nserver=s\r\nlocation=file://" + root_ + "\r\n", true},
      {"a server elsewhere", "version=2\r\nserver=s\r\nlocation=file://" + outside + "\r\n", false},
      {"a server by ..", "version=2\r\nserver=s\r\nlocation=FILE://" + climbing + "\r\n", false},
      {"a server on a host", "version=2\r\nserver=s\r\nlocation=file://host" + root_ + "/\r\n", false},
      {"a folder named like it", "version=2\r\nserver=s\r\nlocation=file://" + root_ + "x/\r\n", false},
      {"a source inside", "version=1\r\nsource=file://" + At("store/") + "\r\n", true},
      {"a source elsewhere", "version=1\r\nsource=file://" + outside + "\r\n", false},
      {"a manifest elsewhere", "version=2\r\nmanifest=" + root_ + "x/y.mfil\r\n", false},
      {"a manifest by ..", "version=2\r\nmanifest=" + At("elsewhere/../../y.mfil") + "\r\n", false},
      {"a manifest inside", "version=2\r\nmanifest=" + At("elsewhere/x.mfil") + "\r\n", true},
      {"a FIFO", "version=2\r\nmanifest=" + At("fifo.mfil") + "\r\n", false},
  };
  // Nothing ever opens the other end of this FIFO, so a reader that opened it in blocking mode
  // would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(At("fifo.mfil").c_str(), 0644), 0);
  for (const Case& c : cases) {
    Put("top.mfil", c.text);
    EXPECT_EQ(M::ReadFile(&set_, Text(At("top.mfil").c_str())), c.ok) << c.what;
  }
  // Without a medium's folder no local place is taken.
  Kestrune::Storage::SetLocalSourceFolder("");
  // This is the first row again, which was accepted above, so the only thing that can make it fail
  // now is the emptied source folder.
  Put("top.mfil", cases[0].text);
  EXPECT_FALSE(M::ReadFile(&set_, Text(At("top.mfil").c_str())));
}

TEST_F(ReaderTest, AManifestStatementEndsTheBuffer) {
  Put("other.txt", "g.bin;3;1;\r\n");
  // The named manifest is read in full and the rest of this buffer is dropped, yet the read
  // succeeds: g.bin is found and later.bin is not.
  ASSERT_TRUE(ReadV1("manifest=" + At("other.txt") + "\r\nlater.bin;9;1;\r\n"));
  EXPECT_TRUE(set_.FindFileItem(Text(Canonical("g.bin").c_str())));
  EXPECT_FALSE(set_.FindFileItem(Text(Canonical("later.bin").c_str())));
}

TEST_F(ReaderTest, LocalFilesAndChains) {
  Put("a.mfil", "version=2\r\nmanifest=" + At("b.mfil") + "\r\n");
  // File servers are fine locally, inside the medium's folder.
  Put("b.mfil", "version=2\r\nserver=s\r\nlocation=file://" + At("srv/") + "\r\n");
  EXPECT_TRUE(M::ReadFile(&set_, Text(At("a.mfil").c_str())));
  EXPECT_EQ(set_.FindServer("s")->location, Text(("file://" + At("srv/")).c_str()));

  // A cycle, and a chain deeper than 8, stop with the manifest tag's text.
  Put("c1.mfil", "manifest=" + At("c2.mfil") + "\r\n");
  Put("c2.mfil", "manifest=" + At("c1.mfil") + "\r\n");
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(M::ReadFile(&set_, Text(At("c1.mfil").c_str())));
  EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"));
  // Each of d0 to d11 names the next one, and d12 ends the chain. From d0 that is 13 manifests,
  // over the limit; from d6 it is 7, which reads. The second read also shows that the failed one
  // left no nesting depth behind.
  for (int i = 0; i < 12; ++i) Put("d" + std::to_string(i) + ".mfil", "manifest=" + At("d" + std::to_string(i + 1) + ".mfil") + "\r\n");
  Put("d12.mfil", "version=2\r\n");
  EXPECT_FALSE(M::ReadFile(&set_, Text(At("d0.mfil").c_str())));
  // Within the limit the chain reads.
  EXPECT_TRUE(M::ReadFile(&set_, Text(At("d6.mfil").c_str())));

  F::SetErrorChain(nullptr);
  EXPECT_FALSE(M::ReadFile(&set_, Text(At("none.mfil").c_str())));
  EXPECT_TRUE(HasError("Manifests::ReadDirectFile - LoadFile failed"));
  Put("bad.mfil", "nonsense\r\n");
  EXPECT_FALSE(M::ReadFile(&set_, Text(At("bad.mfil").c_str())));
  EXPECT_TRUE(HasError("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"));
}

// --- Downloaded manifests.

class DownloadedManifestTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // The handler looks in documents_ at each request, so tests can add documents after the start.
    // They have to, where a document contains the server's own URL. Keys are request targets with
    // their leading slash, and a target that is not in the map gets a 404.
    ASSERT_TRUE(server_.Start([this](const RecordedRequest& r) {
      auto it = documents_.find(r.target);
      if (it == documents_.end()) return FaultReply{StreamingTest::HttpResponse(404, "missing")};
      return FaultReply{StreamingTest::HttpResponse(200, it->second)};
    }));
  }
  void TearDown() override {
    // The server stops before anything else is taken down because its handler reads documents_
    // through this. That map is declared after server_ and so is destroyed before it, which makes
    // the explicit stop necessary.
    server_.Stop();
    Kestrune::URL::ShutdownRequests();
    ReaderTest::TearDown();
  }
  // Counts the requests the server recorded for one target, which tells a first success from a
  // second attempt, and a refused manifest from one that was downloaded again.
  size_t RequestsFor(const std::string& target) {
    size_t n = 0;
    for (const RecordedRequest& r : server_.Requests()) n += r.target == target;
    return n;
  }
  FaultServer server_;
  std::map<std::string, std::string> documents_;
};

TEST_F(DownloadedManifestTest, MD5Names) {
  const std::string body = "version=2\r\nserver=s\r\n\tlocation=http://h/\r\n";
  // The three documents have the same body and differ only in name, so the name alone decides the
  // outcome. The slash is part of the map's key but not of what Url takes, hence the substr(1)
  // calls.
  const std::string right = "/m-" + StreamingTest::HexMD5(body) + ".mfil";
  const std::string wrong = "/m-" + StreamingTest::HexMD5("other") + ".mfil";
  documents_[right] = body;
  documents_[wrong] = body;
  documents_["/plain.mfil"] = body;

  EXPECT_TRUE(M::ReadFile(&set_, Text(server_.Url(right.substr(1)).c_str())));
  EXPECT_EQ(RequestsFor(right), 1u);

  F::SetErrorChain(nullptr);
  EXPECT_TRUE(M::ReadFile(&set_, Text(server_.Url("plain.mfil").c_str())));
  EXPECT_TRUE(HasError("ValidateMD5 - Warning, failed to find MD5 from " + server_.Url("plain.mfil")));

  F::SetErrorChain(nullptr);
  EXPECT_FALSE(M::ReadFile(&set_, Text(server_.Url(wrong.substr(1)).c_str())));
  EXPECT_EQ(RequestsFor(wrong), 2u);  // both attempts
  EXPECT_TRUE(HasError("ReadIndirectFile - MD5 validation failed for " + server_.Url(wrong.substr(1))));
  // Both transfers succeeded and only the digest did not match, so there is no download error to
  // report and the text says so.
  EXPECT_TRUE(HasError("FileManifest::ReadIndirectFile - DownloadURL failed with no error"));
}

TEST_F(DownloadedManifestTest, NotFoundFailsBothAttemptsWithItsCode) {
  EXPECT_FALSE(M::ReadFile(&set_, Text(server_.Url("gone.mfil").c_str())));
  EXPECT_EQ(RequestsFor("/gone.mfil"), 2u);
  // The newest record is the download's own, with its code and category still attached; unlike a
  // failed local read, ReadFile puts no text of its own on top.
  F::ErrorRecord* r = F::GetErrorChain();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->text), "FileManifest::ReadIndirectFile - DownloadURL failed - " + server_.Url("gone.mfil"));
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->category, 20u);
}

TEST_F(DownloadedManifestTest, ACycleStops) {
  documents_["/loop.mfil"] = "version=2\r\nmanifest=" + server_.Url("loop.mfil") + "\r\n";
  EXPECT_FALSE(M::ReadFile(&set_, Text(server_.Url("loop.mfil").c_str())));
  // One request shows that the second visit is refused before anything is downloaded, not after
  // fetching the same document again.
  EXPECT_EQ(RequestsFor("/loop.mfil"), 1u);
  EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"));
}

TEST_F(DownloadedManifestTest, ADownloadedManifestMayNotNameLocalFiles) {
  // The scheme is in capitals here and in small letters in the other two documents, so the refusal
  // must not depend on letter case.
  documents_["/server.mfil"] = "version=2\r\nserver=s\r\n\tlocation=FILE:///etc/\r\n";
  documents_["/v1.txt"] = "version=1\r\nsource=file:///etc/x\r\n";
  documents_["/src.txt"] = "version=1\r\nsource=file:///etc/x\r\n";
  EXPECT_FALSE(M::ReadFile(&set_, Text(server_.Url("server.mfil").c_str())));
  // "server=s" comes before the refused location and may already have created the item. The rule
  // is only that no location was stored, so either no server or one with an empty location passes.
  EXPECT_FALSE(set_.FindServer("s") && !set_.FindServer("s")->location.empty());
  EXPECT_FALSE(M::FileManifest::ReadIndirectFile(&set_, Text(server_.Url("v1.txt").c_str())));
  EXPECT_FALSE(M::SourceManifest::Initialize(&set_, Text(server_.Url("src.txt").c_str())));
  EXPECT_FALSE(set_.FindServer("file:///"));
  // A local manifest that a downloaded one names is read as downloaded, too.
  Put("local.mfil", "version=2\r\nserver=t\r\n\tlocation=file:///etc/\r\n");
  documents_["/points.mfil"] = "version=2\r\nmanifest=" + At("local.mfil") + "\r\n";
  EXPECT_FALSE(M::ReadFile(&set_, Text(server_.Url("points.mfil").c_str())));
  EXPECT_FALSE(set_.FindServer("t") && !set_.FindServer("t")->location.empty());
}

TEST_F(DownloadedManifestTest, OnlyTheLocalDiskPinsFiles) {
  // Two different digests, so that it shows which manifest won: had the downloaded one replaced
  // the local one, a.bin would hold bytes of 0xbb.
  const std::string pins = std::string(64, 'a'), other = std::string(64, 'b');
  Put("local.mfil", "version=2\r\nfile=a.bin\r\n\tsize=5\r\n\tchunkdigests=" + pins + "\r\n");
  documents_["/remote.mfil"] = "version=2\r\nfile=a.bin\r\n\tsize=5\r\n\tchunkdigests=" + other +
                               "\r\nfile=b.bin\r\n\tsize=5\r\n\tchunkdigests=" + other + "\r\n";
  ASSERT_TRUE(M::ReadFile(&set_, Text(At("local.mfil").c_str())));
  ASSERT_TRUE(M::ReadFile(&set_, Text(server_.Url("remote.mfil").c_str())));
  // The downloaded manifest names a.bin again: the medium's pins stay; it pins nothing itself.
  const auto a = set_.FindFileItem(Text(Canonical("a.bin").c_str()));
  ASSERT_TRUE(a && a->chunkDigests);
  // The digests are stored as bytes, not as hex: each pair "aa" becomes 0xaa, so 64 characters
  // make 32 bytes.
  EXPECT_EQ(*a->chunkDigests, std::string(32, '\xaa'));
  const auto b = set_.FindFileItem(Text(Canonical("b.bin").c_str()));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->chunkDigests);
}

TEST_F(DownloadedManifestTest, SourceAndTransportDownloads) {
  documents_["/tr.txt"] = "version=1\r\nx;8;64;\r\n";
  EXPECT_TRUE(M::Transport::Initialize(&set_, Text(server_.Url("tr.txt").c_str())));
  EXPECT_EQ(set_.FindTransport("x")->md5size, 8);
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(M::Transport::Initialize(&set_, Text(server_.Url("no.txt").c_str())));
  // The outermost text names only the kind of manifest; the URL that failed is in a deeper record,
  // which is why HasError looks for it.
  EXPECT_EQ(ErrorTexts().front(), "Failed to load transport manifest.");
  EXPECT_TRUE(HasError("Transport::ReadIndirectFile - DownloadURL failed - " + server_.Url("no.txt")));
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(M::SourceManifest::Initialize(&set_, Text(server_.Url("no.txt").c_str())));
  EXPECT_EQ(ErrorTexts().front(), "Failed to load source manifest.");
  // An empty name means there is nothing to load and counts as success, unlike a name that cannot
  // be fetched.
  EXPECT_TRUE(M::SourceManifest::Initialize(&set_, Text()));
}

}  // namespace

// The installer program against streaming servers that do not serve what the medium names: a forged
// archive of the right size (its own block digests, its own checksums), a redirect to another server,
// and servers that fail; the install fails, says which download failed, from which server and why, and
// leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using StreamingTest::FaultReply;
using StreamingTest::RecordedRequest;

constexpr size_t kBlock = 16384;
constexpr size_t kSplit = 4 * 1024 * 1024;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regular files left below a folder.
std::vector<std::string> FilesLeft(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& item : fs::recursive_directory_iterator(folder, error))
    if (item.is_regular_file()) files.push_back(item.path().string());
  return files;
}

// A 206 answer with the bytes of data that the request's range asks for.
FaultReply RangeOf(const std::string& data, const RecordedRequest& r) {
  unsigned long long first = 0, last = 0;
  if (sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last || first >= data.size())
    return {StreamingTest::HttpResponse(416, ""), FaultReply::After::kClose};
  last = std::min<unsigned long long>(last, data.size() - 1);
  const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                            std::to_string(data.size()) + "\r\n";
  return {StreamingTest::HttpResponse(206, data.substr(first, last - first + 1), range), FaultReply::After::kKeepAlive};
}

class StreamedServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-streamed-servers-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
  }
  void TearDown() override {
    nginx_.Stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static int Tool(const std::vector<std::string>& arguments) {
    return TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, arguments);
  }

  // The files of the medium's server folder, by their names.
  static std::map<std::string, std::string> ServerFiles(const std::string& sample) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::directory_iterator(sample + "/server"))
      files["/" + item.path().filename().string()] = ReadText(item.path());
    return files;
  }

  // nginx serving the medium's server folder, named by the streamed medium's manifest.
  void ServeWithNginx(const std::string& sample) {
    std::string error;
    ASSERT_TRUE(nginx_.Start(false, &error)) << error;
    for (const auto& [name, data] : ServerFiles(sample)) nginx_.Put(name.substr(1), data);
    ASSERT_EQ(Tool({"--manifest", sample, nginx_.Url("")}), 0);
  }

  int Install(const std::string& sample, const std::string& game) {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, {"--path", sample + "/streamed/", "--errors",
                                                              root_ + "/messages.log", "--destination", game});
  }
  std::string Messages() const { return ReadText(root_ + "/messages.log"); }

  // Expects a failed run that names the download: the file, the server and why, and left nothing; gives
  // the run's messages.
  std::string ExpectFailedDownload(const std::string& sample, const std::string& file, const std::string& server,
                                   const std::string& why, const std::string& what) {
    const std::string game = root_ + "/game";
    EXPECT_EQ(Install(sample, game), 1) << what << Messages();
    const std::string messages = Messages();
    EXPECT_NE(messages.find("The download of \"" + file + "\" from " + server + " failed: " + why), std::string::npos)
        << what << messages;
    EXPECT_EQ(FilesLeft(game), std::vector<std::string>()) << what;
    fs::remove(root_ + "/messages.log");
    fs::remove_all(game);
    return messages;
  }

  std::string root_;
  StreamingTest::NginxServer nginx_;
};

// A medium of one large file and ten small ones; the forged archive is the same written again by the
// project's writer with one small file changed: the same size, its own checksums and block digests.
std::string ForgedPayloadArchive(const std::string& sample) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"Payload\\Large\\large.dat", ReadText(sample + "/payload/Payload/Large/large.dat")}};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "small" + std::to_string(i) + ".txt";
    entries.emplace_back("Payload\\Small\\" + name, ReadText(sample + "/payload/Payload/Small/" + name));
  }
  entries[4].second[100] = static_cast<char>(entries[4].second[100] ^ 0x20);
  const std::string path = sample + "/forged.VKA";
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return {};
  bool ok = true;
  for (const auto& [name, data] : entries) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0, &unit) &&
         SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  }
  ok = SFileCloseArchive(archive) && ok;
  return ok ? ReadText(path) : std::string();
}

TEST_F(StreamedServersTest, AForgedArchiveOfTheNamedSizeIsNeverInstalled) {
  for (const std::string layout : {"transport", "plain"}) {
    const std::string sample = root_ + "/" + layout;
    ASSERT_EQ(Tool({"--large", sample, "2", "stored", "file", "1", "raw", "--streamed", layout}), 0);
    ServeWithNginx(sample);
    const std::string genuine = ReadText(sample + "/medium/PayloadData.VKA");
    const std::string forged = ForgedPayloadArchive(sample);
    ASSERT_EQ(forged.size(), genuine.size()) << layout;
    ASSERT_NE(forged, genuine);
    // The server holds the forgery in the layout the manifest names, with its own block digests.
    if (layout == "plain") {
      nginx_.Put("PayloadData.VKA", forged);
    } else {
      const std::vector<std::string> parts = StreamingTest::TransportParts(forged, kBlock, kSplit);
      for (size_t k = 0; k < parts.size(); ++k) nginx_.Put("PayloadData.VKA." + std::to_string(k), parts[k]);
    }
    ExpectFailedDownload(sample, "PayloadData.VKA", "http://127.0.0.1:" + std::to_string(nginx_.Port()),
                         "the bytes at ", layout);
    nginx_.Stop();
  }
}

TEST_F(StreamedServersTest, RedirectsAreFollowedOnlyOnTheNamedServer) {
  const std::string sample = root_ + "/sample";
  ASSERT_EQ(Tool({"--small", sample}), 0);
  const std::map<std::string, std::string> files = ServerFiles(sample);
  // The other server holds the genuine parts: only the refusal keeps the install from them.
  StreamingTest::FaultServer other;
  ASSERT_TRUE(other.Start(
      [&](const RecordedRequest& r) {
        auto it = files.find(r.target);
        return it == files.end() ? FaultReply{StreamingTest::HttpResponse(404, "")} : RangeOf(it->second, r);
      },
      "127.0.0.2"));
  std::string otherHost = "http://127.0.0.2:" + std::to_string(other.Port());
  StreamingTest::FaultServer named;
  ASSERT_TRUE(named.Start([&](const RecordedRequest& r) {
    if (r.target.rfind("/moved/", 0) == 0) {
      auto it = files.find(r.target.substr(6));
      if (it != files.end()) return RangeOf(it->second, r);
    }
    const std::string to = r.target.rfind("/here/", 0) == 0 ? "/moved" + r.target.substr(5) : otherHost + r.target;
    return FaultReply{StreamingTest::HttpResponse(302, "", "Location: " + to + "\r\n"), FaultReply::After::kKeepAlive};
  }));
  const std::string namedHost = "http://127.0.0.1:" + std::to_string(named.Port());

  // A redirect to another host is refused: the install fails and the other server saw nothing.
  ASSERT_EQ(Tool({"--manifest", sample, namedHost + "/"}), 0);
  ExpectFailedDownload(sample, "SampleData.VKA", namedHost, "a redirect to another server (" + otherHost + ") was refused",
                       "another host");
  EXPECT_EQ(other.Requests().size(), 0u);

  // One to the same host and port is followed.
  ASSERT_EQ(Tool({"--manifest", sample, namedHost + "/here/"}), 0);
  const std::string game = root_ + "/game";
  ASSERT_EQ(Install(sample, game), 0) << Messages();
  EXPECT_EQ(Tool({"--check", sample, game}), 0);
}

TEST_F(StreamedServersTest, AFailedDownloadNamesTheFileTheServerAndWhy) {
  const std::string sample = root_ + "/sample";
  ASSERT_EQ(Tool({"--small", sample}), 0);
  const std::map<std::string, std::string> files = ServerFiles(sample);
  struct Case {
    const char* what;
    std::function<FaultReply(const RecordedRequest&)> fault;
    const char* why;
  };
  const Case cases[] = {
      {"404", [](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(404, "no")}; },
       "HTTP status 404."},
      {"503", [](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(503, "no")}; },
       "HTTP status 503."},
      {"a reset", [](const RecordedRequest&) { return FaultReply{"", FaultReply::After::kReset}; }, "Recv failure"},
      // The installer reads ahead in large requests: a server that fails part of the way through the
      // archive refuses every range that goes past its first 64 KiB.
      {"a server that serves only the start of the archive",
       [&](const RecordedRequest& r) {
         auto it = files.find(r.target);
         unsigned long long first = 0, last = 0;
         if (it == files.end() || sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 ||
             last >= 65536)
           return FaultReply{StreamingTest::HttpResponse(404, "")};
         return RangeOf(it->second, r);
       },
       "HTTP status 404."},
  };
  for (const Case& c : cases) {
    StreamingTest::FaultServer server;
    ASSERT_TRUE(server.Start(c.fault));
    const std::string host = "http://127.0.0.1:" + std::to_string(server.Port());
    // Credentials and a query in the named location never reach a message.
    ASSERT_EQ(Tool({"--manifest", sample, "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/"}), 0);
    const std::string messages = ExpectFailedDownload(sample, "SampleData.VKA", host, c.why, c.what);
    EXPECT_EQ(messages.find("secret"), std::string::npos) << c.what << messages;
  }
  // No server at all: the network error.
  const uint16_t closed = StreamingTest::PickFreePort();
  ASSERT_EQ(Tool({"--manifest", sample, "http://127.0.0.1:" + std::to_string(closed) + "/"}), 0);
  ExpectFailedDownload(sample, "SampleData.VKA", "http://127.0.0.1:" + std::to_string(closed), "Failed to connect",
                       "no server");
}

}  // namespace

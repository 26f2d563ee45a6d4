// Range downloads: the block and part arithmetic, the digest checks, and downloads of plain and
// transport files from nginx and from the fault server, with the chunk sources that choose a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/ManifestReaders.h"
#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Time.h"

namespace {

namespace S = Kestrune::Storage;
namespace M = Kestrune::Streaming::Manifests;
namespace F = Kestrune::File;
using StreamingTest::FaultReply;
using StreamingTest::FaultServer;
using StreamingTest::RecordedRequest;

// A copy of one error record that stays valid after the chain is cleared and can be handed to
// another thread. An empty text with code -1 means that the chain held no record.
struct ErrorSeen {
  std::string text;
  int32_t code = -1;
  uint32_t category = 0;
};

ErrorSeen NewestError() {
  ErrorSeen seen;
  if (F::ErrorRecord* r = F::GetErrorChain()) seen = {r->text, r->code, r->category};
  return seen;
}

// The first number is the count of data bytes that each digest covers, the second the count of
// data bytes in each part file.
M::TransportItem Transport(int32_t md5size, int32_t splitsize) {
  M::TransportItem t;
  t.md5size = md5size;
  t.splitsize = splitsize;
  return t;
}

// --- Arithmetic.

TEST(ParseHexMD5, Table) {
  struct Case {
    const char* text;
    bool parsed;
  };
  // Exactly 32 hex digits are accepted, in either case. The good rows spell the bytes 0 to 15, so
  // each output byte must equal its index.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"000102030405060708090a0b0c0d0e0", false},    // 31 digits
      {"000102030405060708090a0b0c0d0e0f0", false},  // 33 digits
      {"g00102030405060708090a0b0c0d0e0f", false},
      {"", false},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // The filler shows whether refused text touched the output: all 16 bytes must still be 0xEE
    // afterwards.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Kestrune::Streaming::ParseHexMD5(out, c.text, strlen(c.text)), c.parsed) << c.text;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.parsed ? i : 0xEE) << c.text;
  }
}

// The stored form is a block of data followed by the 32 hex digits of its MD5, again and again;
// the last block may be short. The check also moves the data together at the front of the same
// buffer.
TEST(VerifyMD5Blocks, Table) {
  using StreamingTest::HexMD5;
  const std::string a(8, 'a'), b(8, 'b'), c = "cc";
  std::string upper = a + HexMD5(a);
  // Starts behind the 8 data bytes, so only the digest's digits change case and the data keeps its
  // MD5.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  std::string flipped = a + HexMD5(a) + b + HexMD5(b);
  // Index 53 lies in the second digest, which begins at 8 + 32 + 8 = 48: the first block is right
  // and the second must still be caught. The new character is a hex digit too, so the comparison
  // fails and not the parsing.
  flipped[8 + 32 + 8 + 5] = flipped[8 + 32 + 8 + 5] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string body;
    int32_t M;
    bool ok;
    std::string data;
  };
  const Case cases[] = {
      {"two full blocks", a + HexMD5(a) + b + HexMD5(b), 8, true, a + b},
      {"a short last block", a + HexMD5(a) + c + HexMD5(c), 8, true, a + c},
      {"upper-case digits", upper, 8, true, a},
      {"a last piece of 32 bytes", a + HexMD5(a) + HexMD5(b), 8, false, ""},
      {"one flipped digit", flipped, 8, false, ""},
      {"empty", "", 8, false, ""},
      {"block size 0", a + HexMD5(a), 0, false, ""},
      {"negative block size", a + HexMD5(a), -4, false, ""},
  };
  for (const Case& k : cases) {
    std::string body = k.body;
    const size_t length = body.size();
    EXPECT_EQ(S::VerifyMD5Blocks(body, k.M), k.ok) << k.what;
    // The buffer keeps its length although the data is shorter, so a caller must work out the
    // data's length itself; what lies behind it is not looked at here.
    EXPECT_EQ(body.size(), length) << k.what;
    // After a failure the content of the buffer is unspecified, so only the result and the length
    // are checked then.
    if (k.ok) {
      EXPECT_EQ(body.substr(0, k.data.size()), k.data) << k.what;
    }
  }
}

// Checks the test helper itself, since the download tests below build their server files with it.
TEST(TransportLayout, DigestsMatchMd5sum) {
  const std::string data = StreamingTest::RandomBytes(1000, 7);
  const std::string stored = StreamingTest::TransportStream(data, 256);
  // 1000 bytes in blocks of 256 give three full blocks and one of 232, so four digests of 32
  // characters are added: 1128 bytes.
  ASSERT_EQ(stored.size(), 1000u + 4 * 32);
  char path[] = "/tmp/kestrune-layout-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), 256), 256);
  close(fd);
  // The first digest stands directly behind the first block, at 256 to 287, and must equal the one
  // made from a file with just that block.
  EXPECT_EQ(StreamingTest::Md5sumOf(path), stored.substr(256, 32));
  unlink(path);
}

TEST(AlignRangeToBlocks, Table) {
  struct Case {
    int64_t first, last, B, S;
    int64_t storedFirst, storedLast, skip;
  };
  // Every stored block takes B + 32 bytes. In the first row, data 5 to 9 touches blocks 1 and 2,
  // so the range starts at 1 * 36 = 36. Block 2 starts at 72 and holds 2 + 32 bytes because the
  // file ends at 10, so the last byte is 105. The skip is 5 - 4 = 1, the unwanted data at the
  // front of block 1.
  const Case cases[] = {
      {5, 9, 4, 10, 36, 105, 1},     // blocks 1 and 2, the second 2 bytes long
      {8, 10, 4, 11, 72, 106, 0},    // the last block holds 3 bytes
      {0, 3, 4, 100, 0, 35, 0},      // exactly one block
      {3, 4, 4, 100, 0, 71, 3},      // across a block boundary
  };
  for (const Case& c : cases) {
    // Both ends are changed in place from data offsets to stored offsets, hence the copies.
    int64_t first = c.first, last = c.last;
    EXPECT_EQ(S::AlignRangeToBlocks(&first, &last, c.B, c.S), c.skip) << c.first << ".." << c.last;
    EXPECT_EQ(first, c.storedFirst) << c.first << ".." << c.last;
    EXPECT_EQ(last, c.storedLast) << c.first << ".." << c.last;
  }
}

TEST(BuildPartSegments, Table) {
  struct Segment {
    std::string url;
    int64_t first, last;
    int32_t count;
  };
  // Segment offsets are stored bytes within their own part, and count is the data wanted from it.
  // For 6 to 9, blocks 1 and 2 are stored at 36 to 107. Part 0 gives 36 to 71 with 4 - 2 = 2
  // wanted bytes, and part 1 gives 0 to 35 with the other 2.
  struct Case {
    const char* what;
    int64_t first, last, B, P, S;  // data range, block and part sizes, file size
    std::vector<Segment> segments;
  };
  // B = 4, P = 8: parts of Q = 8 + 64 = 72 stored bytes (two blocks each).
  const Case cases[] = {
      {"inside one part", 1, 6, 4, 8, 40, {{"u.0", 0, 71, 6}}},
      {"a part crossing", 6, 9, 4, 8, 40, {{"u.0", 36, 71, 2}, {"u.1", 0, 35, 2}}},
      {"P = B", 3, 5, 4, 4, 40, {{"u.0", 0, 35, 1}, {"u.1", 0, 35, 2}}},
      {"three parts take the middle whole", 7, 17, 4, 8, 40,
       {{"u.0", 36, 71, 1}, {"u.1", 0, 71, 8}, {"u.2", 0, 35, 2}}},
  };
  for (const Case& c : cases) {
    int64_t first = c.first, last = c.last;
    // The two functions work as a pair: the aligned range and the skip from here go into the
    // split, together with the count of data bytes, which the aligned range no longer tells.
    const int64_t skip = S::AlignRangeToBlocks(&first, &last, c.B, c.S);
    std::vector<S::DownloadSegment> segments;
    S::BuildPartSegments("u", first, last, skip, c.P, c.B, c.last - c.first + 1, &segments);
    ASSERT_EQ(segments.size(), c.segments.size()) << c.what;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].url, c.segments[i].url) << c.what << " " << i;
      EXPECT_EQ(segments[i].first, c.segments[i].first) << c.what << " " << i;
      EXPECT_EQ(segments[i].last, c.segments[i].last) << c.what << " " << i;
      EXPECT_EQ(segments[i].count, c.segments[i].count) << c.what << " " << i;
    }
  }
}

// --- Against nginx.

constexpr size_t kFileSize = 200000;
// 200000 bytes make four parts. The last holds 200000 - 3 * 65536 = 3392 data bytes, less than one
// block, so the end of the file also tests a short block.
constexpr int32_t kB = 4096, kP = 65536;

// One nginx with fixed files serves the whole suite. The tests only read from it, so their order
// does not matter; the error chain is the state that each test starts afresh.
class DownloadTest : public ::testing::Test {
 protected:
  // A failed start is only remembered here; SetUp then reports it in each test and keeps the body
  // from running against no server.
  static void SetUpTestSuite() {
    nginx_ = new StreamingTest::NginxServer();
    std::string error;
    started_ = nginx_->Start(false, &error);
    error_ = error;
    if (!started_) return;
    data_ = StreamingTest::RandomBytes(kFileSize, 11);
    nginx_->Put("plain.bin", data_);
    nginx_->Put("norange/plain.bin", data_);
    const auto parts = StreamingTest::TransportParts(data_, kB, kP);
    for (size_t k = 0; k < parts.size(); ++k) nginx_->Put("t.bin." + std::to_string(k), parts[k]);
  }
  static void TearDownTestSuite() {
    // The request machinery is shut down while the server still exists, so no connection outlives
    // its peer.
    Kestrune::URL::ShutdownRequests();
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << error_;
    F::SetErrorChain(nullptr);
  }
  void TearDown() override { F::SetErrorChain(nullptr); }

  static StreamingTest::NginxServer* nginx_;
  static bool started_;
  static std::string error_;
  static std::string data_;
};
StreamingTest::NginxServer* DownloadTest::nginx_ = nullptr;
bool DownloadTest::started_ = false;
std::string DownloadTest::error_;
std::string DownloadTest::data_;

TEST_F(DownloadTest, RandomRangesEqualTheSource) {
  std::mt19937 gen(5);
  // A destination the caller may have overwritten receives a plain range straight into it.
  for (const auto& [transport, overwritable] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    S::DownloadRequest request;
    request.url = nginx_->Url(transport ? "t.bin" : "plain.bin");
    request.attempts = 2;
    request.overwritable = overwritable;
    if (transport) request.transport = Transport(kB, kP);
    for (int i = 0; i < 100; ++i) {
      const uint32_t length = 1 + gen() % 100000;
      // The + 1 lets a range end exactly at the last byte: for length 1 the offset can be 199999.
      const uint64_t offset = gen() % (kFileSize - length + 1);
      std::string out(length, '\0');
      // Ranges of up to 100000 bytes can touch three parts of 65536, so whole middle parts occur
      // as well as cut ones.
      ASSERT_TRUE(S::DownloadURL(request, out.data(), kFileSize, offset, length))
          << transport << " " << offset << "+" << length << " " << NewestError().text;
      ASSERT_EQ(out, data_.substr(offset, length)) << transport << " " << offset << "+" << length;
    }
  }
}

TEST_F(DownloadTest, TheFileEnds) {
  S::DownloadRequest request{Transport(kB, kP), nginx_->Url("t.bin"), 2};
  std::string out(100, '\0');
  // Offset 199900 plus 100 is exactly the file size and is allowed. One byte further the range
  // would end at 200001, and the request is refused as a whole instead of being shortened.
  ASSERT_TRUE(S::DownloadURL(request, out.data(), kFileSize, kFileSize - 100, 100));
  EXPECT_EQ(out, data_.substr(kFileSize - 100));
  EXPECT_FALSE(S::DownloadURL(request, out.data(), kFileSize, kFileSize - 99, 100));  // past the end
}

TEST_F(DownloadTest, RangeIgnoredPastZeroFails) {
  S::DownloadRequest request{std::nullopt, nginx_->Url("norange/plain.bin"), 2};
  std::string out(1000, 'x');
  // This location answers with the whole file whatever range is asked for. Taking its first 1000
  // bytes for offset 5000 would deliver wrong data unnoticed, so the download fails and leaves the
  // buffer alone.
  EXPECT_FALSE(S::DownloadURL(request, out.data(), kFileSize, 5000, 1000));
  EXPECT_EQ(out, std::string(1000, 'x'));
  EXPECT_EQ(NewestError().category, 21u);
  // From offset 0 a whole body is the range's start, cut at its length.
  ASSERT_TRUE(S::DownloadURL(request, out.data(), kFileSize, 0, 1000));
  EXPECT_EQ(out, data_.substr(0, 1000));
}

TEST_F(DownloadTest, NoAttemptsOrNoLayoutIsAnUnknownError) {
  struct Case {
    const char* what;
    S::DownloadRequest request;
  };
  // With no attempts allowed, or with block or part sizes that cannot be computed with, no request
  // can give a more exact reason, so the general text is recorded.
  const Case cases[] = {
      {"maxretry 0", {std::nullopt, nginx_->Url("plain.bin"), 0}},
      {"splitsize 0", {Transport(kB, 0), nginx_->Url("t.bin"), 2}},
      {"md5size 0", {Transport(0, kP), nginx_->Url("t.bin"), 2}},
      {"md5size below 0", {Transport(-1, kP), nginx_->Url("t.bin"), 2}},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty chain, so the record checked below cannot be left over from
    // the case before.
    F::SetErrorChain(nullptr);
    std::string out(10, 'x');
    EXPECT_FALSE(S::DownloadURL(c.request, out.data(), kFileSize, 0, 10)) << c.what;
    EXPECT_EQ(NewestError().text, c.request.url + " - Unknown error") << c.what;
    EXPECT_EQ(NewestError().category, 21u) << c.what;
    EXPECT_EQ(out, "xxxxxxxxxx") << c.what;
  }
}

// --- Against the fault server: parts served from the layout, with faults on demand.

// A 206 for the request's range of content.
std::string RangeReply(const std::string& content, const RecordedRequest& request) {
  long long first = 0, last = 0;
  // A missing or malformed Range header, or a start at or past the end of the content, gets a 416.
  if (sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 ||
      static_cast<size_t>(first) >= content.size())
    return StreamingTest::HttpResponse(416, "");
  // The end is inclusive and cut at the last byte, as HTTP servers do; this also keeps the
  // substring and the Content-Range header in agreement.
  last = std::min<long long>(last, static_cast<long long>(content.size()) - 1);
  const std::string body = content.substr(first, last - first + 1);
  return StreamingTest::HttpResponse(206, body,
                                     "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                         "/" + std::to_string(content.size()) + "\r\n");
}

// Serves the same 20000 bytes plain and as a transport file, and lets a test put its own answer in
// place of the normal one through fault_. The recorded requests then tell how often and for what
// the download asked.
class FaultDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    F::SetErrorChain(nullptr);
    data_ = StreamingTest::RandomBytes(20000, 3);
    // Each full part holds 8 blocks: 8192 data bytes and 8 digests, 8448 stored bytes. Part 2
    // holds the remaining 3616 data bytes in 4 blocks.
    const auto parts = StreamingTest::TransportParts(data_, 1024, 8192);
    for (size_t k = 0; k < parts.size(); ++k) files_["/t.bin." + std::to_string(k)] = parts[k];
    files_["/plain.bin"] = data_;
    ASSERT_TRUE(server_.Start([this](const RecordedRequest& r) { return Reply(r); }));
  }
  void TearDown() override {
    server_.Stop();
    Kestrune::URL::ShutdownRequests();
    F::SetErrorChain(nullptr);
    // Settings and learned time-outs belong to the process and not to the fixture; without this
    // reset a short time-out or a cookie from one test would change the next.
    S::GetTransportSettings() = S::TransportSettings();
    S::ForgetLearnedTimeouts();
  }
  FaultReply Reply(const RecordedRequest& r) {
    // Asked anew for every request, so a test can change the fault between two downloads without
    // restarting the server.
    if (fault_) return fault_(r);
    auto it = files_.find(r.target);
    if (it == files_.end()) return {StreamingTest::HttpResponse(404, "missing")};
    return {RangeReply(it->second, r), FaultReply::After::kKeepAlive};
  }
  // The URL is the base name for both layouts; for a transport file the download itself adds the
  // part number, as in t.bin.0.
  S::DownloadRequest Request(bool transport, int32_t attempts = 2) {
    S::DownloadRequest request;
    request.url = server_.Url(transport ? "t.bin" : "plain.bin");
    request.attempts = attempts;
    if (transport) request.transport = Transport(1024, 8192);
    return request;
  }

  FaultServer server_;
  std::string data_;
  std::map<std::string, std::string> files_;
  std::function<FaultReply(const RecordedRequest&)> fault_;
};

TEST_F(FaultDownloadTest, FailureTexts) {
  // Changes the fourth digit of the digest of block 0, which starts behind its 1024 data bytes.
  // The data itself stays right, so only the digest check can notice.
  const std::string blockDigestFlipped = [&] {
    std::string part = files_["/t.bin.0"];
    part[1024 + 3] = part[1024 + 3] == '0' ? '1' : '0';
    return part;
  }();
  struct Case {
    const char* what;
    std::function<FaultReply(const RecordedRequest&)> fault;
    std::string text;
    int32_t code;
  };
  const Case cases[] = {
      {"a flipped digest",
       [&](const RecordedRequest& r) { return FaultReply{RangeReply(blockDigestFlipped, r)}; },
       "MD5 check failed", 0},
      {"an early close",
       [&](const RecordedRequest& r) {
         // No length: the body ends where the server closes, 500 bytes short of the range.
         const std::string reply = RangeReply(files_["/t.bin.0"], r);
         // The body starts behind the blank line that ends the headers, hence the 4 for its
         // characters.
         const size_t body = reply.find("\r\n\r\n") + 4;
         // Drops "bytes=" from the request's header, so the same range can be repeated in the
         // answer.
         const std::string range = r.Header("Range").substr(6);
         return FaultReply{"HTTP/1.1 206 X\r\nContent-Range: bytes " + range + "/8448\r\nConnection: close\r\n\r\n" +
                               reply.substr(body, reply.size() - body - 500),
                           FaultReply::After::kClose};
       },
       "Downloaded smaller than expected", 0},
      {"404", [](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(404, "no")}; },
       "DownloadURL failed - File not found", 3},
      {"500", [](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(500, "no")}; },
       "DownloadURL failed", 1},
      {"a server that stalls", [](const RecordedRequest&) { return FaultReply{"", FaultReply::After::kStall}; },
       "DownloadURL failed - Timed out", 2},
  };
  S::GetTransportSettings().timeoutMs = 150;  // the stall's idle time-out; doubled for the second attempt
  for (const Case& c : cases) {
    F::SetErrorChain(nullptr);
    fault_ = c.fault;
    // The server's list runs on through all cases, so each case counts only what was added after
    // this point.
    const size_t before = server_.Requests().size();
    std::string out(3000, 'x');
    // On a thread of its own, as the download threads run it (the main thread's time-outs have code 8).
    bool ok = true;
    ErrorSeen e;
    std::thread downloader([&] {
      // Data 100 to 3099 touches blocks 0 to 3, which all lie in part 0, so each attempt is
      // exactly one request.
      ok = S::DownloadURL(Request(true), out.data(), data_.size(), 100, 3000);
      // The record is copied on the thread that ran the download, before the chain is cleared and
      // the thread ends.
      e = NewestError();
      F::SetErrorChain(nullptr);
    });
    downloader.join();
    EXPECT_FALSE(ok) << c.what;
    // Nothing of a failed attempt reaches the destination.
    EXPECT_EQ(out, std::string(3000, 'x')) << c.what;
    // The message names the file's base URL, not that of the part that failed.
    EXPECT_EQ(e.text, server_.Url("t.bin") + " - " + c.text) << c.what;
    EXPECT_EQ(e.category, 21u) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(server_.Requests().size() - before, 2u) << c.what;  // both attempts were made
  }
}

// A server whose answers start later than the first attempt's time-out: the doubled time-out that
// got the first answer is kept for the server, so the later downloads (on any thread) send each
// request once instead of twice.
TEST_F(FaultDownloadTest, ALongerTimeOutLearnedIsKeptForTheServer) {
  fault_ = [this](const RecordedRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto it = files_.find(r.target);
    return FaultReply{RangeReply(it->second, r), FaultReply::After::kKeepAlive};
  };
  // The answer comes after 300 ms: the first attempt gives up at 200, and the second, with 400,
  // gets it. From then on 400 is the starting value for this server.
  S::GetTransportSettings().timeoutMs = 200;
  for (int download = 0; download < 3; ++download) {
    const size_t before = server_.Requests().size();
    std::string out(1000, 'x');
    bool ok = false;
    // Every download has a new thread, so the learned time-out cannot live in the thread. Four
    // attempts are allowed though two are enough, so it is the request count below that tells
    // whether the value was kept.
    std::thread downloader([&] { ok = S::DownloadURL(Request(false, 4), out.data(), data_.size(), 1000 * download, 1000); });
    downloader.join();
    EXPECT_TRUE(ok) << download;
    EXPECT_EQ(out, data_.substr(1000 * download, 1000)) << download;
    EXPECT_EQ(server_.Requests().size() - before, download == 0 ? 2u : 1u) << download;
  }
}

// Downloads received straight into their callers' buffers, on two threads at once (the HTTP thread
// writes each buffer, its caller reads it after the completion): a first answer cut short leaves
// its bytes there, and the second attempt's whole answer replaces them from the range's start.
TEST_F(FaultDownloadTest, RangesReceivedStraightIntoTheBufferAfterACutAnswer) {
  // Two downloads run at once, so their requests may be answered side by side; the lock guards the
  // map of ranges already seen.
  std::mutex mutex;
  std::map<std::string, int> seen;
  fault_ = [&](const RecordedRequest& r) {
    const std::string range = r.Header("Range");
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Keyed by the range header, so the first request for each range is the one that gets the
      // damaged answer, however the two threads' requests interleave.
      first = seen[range]++ == 0;
    }
    std::string reply = RangeReply(files_["/plain.bin"], r);
    if (first) {
      // The headers promise the whole range; the body ends half-way, with the wrong bytes.
      const size_t body = reply.find("\r\n\r\n") + 4;
      reply.resize(body + (reply.size() - body) / 2);
      // Inverting the bits makes each byte differ from the right one, so a single byte left over
      // from the cut answer would show in the comparison.
      for (size_t i = body; i < reply.size(); ++i) reply[i] = static_cast<char>(~reply[i]);
      return FaultReply{reply, FaultReply::After::kClose};
    }
    return FaultReply{reply, FaultReply::After::kKeepAlive};
  };
  for (int round = 0; round < 4; ++round) {
    std::string out[2] = {std::string(5000, 'x'), std::string(5000, 'x')};
    bool ok[2] = {false, false};
    std::thread downloaders[2];
    for (int t = 0; t < 2; ++t)
      downloaders[t] = std::thread([&, t] {
        S::DownloadRequest request = Request(false, 3);
        request.overwritable = true;
        // The starts are 0, 2500, 5000 and 7500 on one thread and 2000, 4500, 7000 and 9500 on the
        // other. All eight ranges differ, so every download meets a cut first answer.
        ok[t] = S::DownloadURL(request, out[t].data(), data_.size(), 2000 * t + 5000 * round / 2, 5000);
        F::SetErrorChain(nullptr);
      });
    for (std::thread& d : downloaders) d.join();
    for (int t = 0; t < 2; ++t) {
      EXPECT_TRUE(ok[t]) << round << " " << t;
      EXPECT_EQ(out[t], data_.substr(2000 * t + 5000 * round / 2, 5000)) << round << " " << t;
    }
  }
}

TEST_F(FaultDownloadTest, AttemptsFromTheManifestAreBounded) {
  fault_ = [](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(404, "no")}; };
  std::string out(10, 'x');
  // The count of attempts may come from a manifest, so a huge value must not keep a download
  // going: it is cut at 16, as the requests show.
  EXPECT_FALSE(S::DownloadURL(Request(false, INT32_MAX), out.data(), data_.size(), 0, 10));
  EXPECT_EQ(server_.Requests().size(), 16u);
}

TEST_F(FaultDownloadTest, AFailedFirstPartCopiesNothingOfIt) {
  // Part 0 always fails, part 1 is fine: the download fails as a whole.
  fault_ = [&](const RecordedRequest& r) {
    if (r.target == "/t.bin.0") return FaultReply{StreamingTest::HttpResponse(404, "no")};
    return FaultReply{RangeReply(files_[r.target], r), FaultReply::After::kKeepAlive};
  };
  std::string out(2000, 'x');
  // The range 7500 to 9499 takes 8192 - 7500 = 692 bytes from part 0 and 1308 from part 1.
  EXPECT_FALSE(S::DownloadURL(Request(true), out.data(), data_.size(), 7500, 2000));
  // The newest record tells of the whole range coming up short, not of the 404 that caused it.
  EXPECT_EQ(NewestError().text, server_.Url("t.bin") + " - Copied smaller than expected");
  // The second part's bytes stand where they belong in the range, never where the first part's would.
  const size_t firstPart = 8192 - 7500;
  EXPECT_EQ(out.substr(0, firstPart), std::string(firstPart, 'x'));
  EXPECT_EQ(out.substr(firstPart), data_.substr(8192, 2000 - firstPart));
}

TEST_F(FaultDownloadTest, TheCookieGoesWithEveryPart) {
  S::GetTransportSettings().cookieName = "sess";
  S::GetTransportSettings().cookieValue = "v1";
  std::string out(9000, '\0');
  // 7000 to 15999 ends before part 2 begins at 16384, so exactly two requests are expected, in the
  // order of the parts.
  ASSERT_TRUE(S::DownloadURL(Request(true), out.data(), data_.size(), 7000, 9000)) << NewestError().text;
  EXPECT_EQ(out, data_.substr(7000, 9000));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/t.bin.0");
  EXPECT_EQ(requests[1].target, "/t.bin.1");
  for (const RecordedRequest& r : requests) EXPECT_EQ(r.Header("Cookie"), "sess=v1");

  // An empty value sends no cookie at all.
  S::GetTransportSettings().cookieValue.clear();
  ASSERT_TRUE(S::DownloadURL(Request(false), out.data(), data_.size(), 0, 100));
  EXPECT_FALSE(server_.Requests().back().Has("Cookie"));
}

TEST_F(FaultDownloadTest, PlainRangeHeader) {
  std::string out(100, '\0');
  ASSERT_TRUE(S::DownloadURL(Request(false), out.data(), data_.size(), 1234, 100));
  EXPECT_EQ(out, data_.substr(1234, 100));
  // HTTP ranges include their last byte: 1234 + 100 - 1 = 1333.
  EXPECT_EQ(server_.Requests().back().Header("Range"), "bytes=1234-1333");
}

// --- The remote source: schemes and servers from the manifest.

class RemoteSourceTest : public FaultDownloadTest {
 protected:
  // Adds a manifest set and a folder to the fault server. local.bin in the folder and plain.bin on
  // the server hold the same bytes, so a test compares with data_ whichever source was chosen.
  void SetUp() override {
    FaultDownloadTest::SetUp();
    char pattern[] = "/tmp/kestrune-remote-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The folder plays the medium's, where its "file://" server lies.
    S::SetLocalSourceFolder(root_);
    std::ofstream(root_ + "/local.bin", std::ios::binary) << data_;
    // The manifest set is shared by the whole process. It starts empty here, and its root must be
    // set before any manifest is read into it.
    M::DestroyManifestSet();
    M::GetManifestSet()->SetRoot(M::Text(root_.c_str()));
  }
  void TearDown() override {
    S::SetLocalSourceFolder("");
    M::DestroyManifestSet();
    std::filesystem::remove_all(root_);
    FaultDownloadTest::TearDown();
  }
  // Reads a manifest text and links it; gives the canonical path of "game.bin".
  std::string Load(const std::string& text) {
    // EXPECT is used because gtest's ASSERT macros can only stand in functions that return void.
    // Linking comes after reading, once all entries are there to be connected.
    M::ManifestSet* set = M::GetManifestSet();
    EXPECT_TRUE(M::ManifestInfo::ReadDirectFileFromBuffer(set, text.data(), text.size()));
    EXPECT_TRUE(set->Link());
    return Kestrune::Streaming::GetCanonicalPath((root_ + "/game.bin").c_str()).c_str();
  }
  std::string root_;
};

TEST_F(RemoteSourceTest, SchemesAreMatchedIgnoringCase) {
  struct Case {
    std::string location;
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"FILE://" + root_ + "/", "local.bin", true},
      {"file://" + root_ + "/", "local.bin", true},
      {"HTTP://127.0.0.1:" + std::to_string(server_.Port()) + "/", "plain.bin", true},
      {"ftp://127.0.0.1:" + std::to_string(server_.Port()) + "/", "plain.bin", false},
  };
  for (const Case& c : cases) {
    // Each case needs an empty set, or the server of the previous case could still be chosen.
    // Destroying the set loses its root too, so the root is set again.
    M::DestroyManifestSet();
    M::GetManifestSet()->SetRoot(M::Text(root_.c_str()));
    const size_t before = server_.Requests().size();
    const std::string canonical =
        Load(StreamingTest::VersionTwoManifest(c.location, "", {{"game.bin", c.name, int64_t(data_.size()), ""}}));
    // The source is given only the canonical path and the size; it finds the server and the name
    // on it through the manifest set.
    S::HttpSource source(canonical, data_.size());
    std::string out(500, 'x');
    EXPECT_EQ(source.Read(out.data(), 1000, 500), c.ok) << c.location;
    if (c.ok) {
      EXPECT_EQ(out, data_.substr(1000, 500)) << c.location;
    }
    if (!c.ok) {
      EXPECT_EQ(out, std::string(500, 'x'));
      EXPECT_EQ(server_.Requests().size(), before) << "nothing is sent for " << c.location;
    }
  }
}

// A "file://" source is read only inside the medium's folder and only when it is a regular file: a
// server path that climbs out of the folder, a FIFO (which would block an open or a read for ever) and
// a link to the data are refused at once; a stop of the transfers ends a local read too.
TEST_F(RemoteSourceTest, LocalSourcesAreRegularFilesInsideTheMediumsFolder) {
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so a source
  // that simply opened it would hang.
  ASSERT_EQ(mkfifo((root_ + "/fifo.bin").c_str(), 0644), 0);
  // The device never ends, so following this link would give 500 zero bytes and look like a
  // successful read.
  ASSERT_EQ(symlink("/dev/zero", (root_ + "/zero.bin").c_str()), 0);
  // The folder must exist for "inner/../../" to be a path that the disk could follow, one level
  // above the medium's folder.
  std::filesystem::create_directories(root_ + "/inner");
  struct Case {
    const char* what;
    std::string path;  // the server path
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"a regular file", "", "local.bin", true},
      {"a way out", "inner/../../", "local.bin", false},
      {"a FIFO", "", "fifo.bin", false},
      {"a link to a device", "", "zero.bin", false},
  };
  for (const Case& c : cases) {
    M::DestroyManifestSet();
    M::GetManifestSet()->SetRoot(M::Text(root_.c_str()));
    const std::string canonical = Load(StreamingTest::VersionTwoManifest(
        "file://" + root_ + "/", c.path, {{"game.bin", c.name, int64_t(data_.size()), ""}}));
    S::HttpSource source(canonical, data_.size());
    std::string out(500, 'x');
    const uint32_t started = Kestrune::Time::GetMilliseconds();
    EXPECT_EQ(source.Read(out.data(), 1000, 500), c.ok) << c.what;
    // A refusal must come at once and not after some waiting. The unsigned difference stays right
    // even when the millisecond counter wraps.
    EXPECT_LT(Kestrune::Time::GetMilliseconds() - started, 2000u) << c.what;
    EXPECT_EQ(out, c.ok ? data_.substr(1000, 500) : std::string(500, 'x')) << c.what;
    if (c.ok) {
      // The stop applies to all transfers of the process, so it is lifted again right after the
      // check.
      S::SetTransfersStopped(true);
      EXPECT_FALSE(source.Read(out.data(), 0, 500)) << "a stopped read";
      S::SetTransfersStopped(false);
    }
  }
}

TEST_F(RemoteSourceTest, AFailingServerThatMayBeDeactivatedGivesWay) {
  FaultServer missing;
  ASSERT_TRUE(missing.Start([](const RecordedRequest&) { return FaultReply{StreamingTest::HttpResponse(404, "")}; }));
  for (const int canDeactivate : {1, 0}) {
    M::DestroyManifestSet();
    M::GetManifestSet()->SetRoot(M::Text(root_.c_str()));
    const std::string text =
        "version=2\r\nserver=a\r\n\tlocation=" + missing.Url("") + "\r\n\tcandeactivate=" +
        std::to_string(canDeactivate) + "\r\n\tmaxretry=1\r\nserver=b\r\n\tlocation=" + server_.Url("") +
        "\r\nfile=game.bin\r\n\tname=plain.bin\r\n\tsize=" + std::to_string(data_.size()) + "\r\n";
    const std::string canonical = Load(text);
    // The chooser takes the first server while it has weight.
    struct First final : Kestrune::Streaming::ManifestRandomNumberGenerator {
      uint32_t Next(uint32_t) override { return 0; }
    };
    M::GetManifestSet()->SetRandom(std::make_unique<First>());
    S::HttpSource source(canonical, data_.size());
    std::string out(100, '\0');
    // Server b could have answered, but a read does not change servers half-way: it fails, and
    // only its effect on server a helps the next one.
    EXPECT_FALSE(source.Read(out.data(), 0, 100));
    EXPECT_EQ(M::GetManifestSet()->FindServer("a")->enabled, canDeactivate == 0);
    // With candeactivate=1 server a is now out of the choice and b delivers. With 0 it stays
    // enabled, is chosen again and fails again.
    EXPECT_EQ(source.Read(out.data(), 0, 100), canDeactivate == 1);
    if (canDeactivate == 1) {
      EXPECT_EQ(out, data_.substr(0, 100));
    }
  }
  missing.Stop();
}

// Readers of remote ranges against a writer that changes the manifest (files come and go, servers are
// disabled and looked up) at the same time.
TEST_F(RemoteSourceTest, ReadersAgainstAManifestWriter) {
  // game.bin is bound to server a by validserver, so disabling b must never disturb its readers.
  const std::string text = "version=2\r\nserver=a\r\n\tlocation=file://" + root_ +
                           "/\r\nserver=b\r\n\tlocation=http://127.0.0.1:1/\r\n\tcandeactivate=1\r\n"
                           "file=game.bin\r\n\tname=local.bin\r\n\tvalidserver=a\r\n\tsize=" +
                           std::to_string(data_.size()) + "\r\n";
  const std::string canonical = Load(text);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    M::ManifestSet* set = M::GetManifestSet();
    for (int i = 0; !stop.load(); ++i) {
      M::FileItem item;
      item.name = "other.bin";
      item.size = i;
      // Each name is added and then removed four rounds later: the one added at i = 0 goes at i =
      // 4, where (4 + 3) % 7 is 0. The first rounds remove names that are not there yet, which
      // must do no harm.
      set->AddFileItem("/other/" + M::Text(std::to_string(i % 7).c_str()), item);
      set->RemoveFileItem("/other/" + M::Text(std::to_string((i + 3) % 7).c_str()));
      S::DeactivateServerForURL("http://127.0.0.1:1/x");
      (void)S::GetServerMaxRetry(server_.Url("x"));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      S::HttpSource source(canonical, data_.size());
      std::string out(300, '\0');
      for (int i = 0; i < 200; ++i) {
        // Leaves room for 300 bytes before the end, so every read is a valid one and any failure
        // counts.
        const uint64_t at = (t * 1009 + i * 97) % (data_.size() - 300);
        if (!source.Read(out.data(), at, 300) || out != data_.substr(at, 300)) ++failures;
      }
    });
  }
  // The readers are joined before the writer is told to stop, so the manifest keeps changing for
  // as long as they read.
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(M::GetManifestSet()->FindServer("b")->enabled);
}

// Readers of a pinned file on several threads against a server that damages some of its answers:
// each read gives the server's right bytes or fails, never other bytes, and the source's count of
// refusals (shared by the readers) stays within its bound: rare damage is fetched again, and once the
// same bytes were refused too often every read of them fails at once.
TEST_F(RemoteSourceTest, ReadersOfAPinnedFileAgainstADamagingServer) {
  // The digests come from the right data, so the source can tell a damaged answer without help
  // from the server. One attempt per read lets a damaged answer show as a failed read instead of
  // being hidden by a retry.
  const std::string canonical =
      Load("version=2\r\nserver=s\r\n\tlocation=" + server_.Url("") + "\r\n\tmaxretry=1\r\n" +
           "file=game.bin\r\n\tname=plain.bin\r\n\tsize=" + std::to_string(data_.size()) + "\r\n\tchunkdigests=" +
           Kestrune::Streaming::ChunkDigestsText(data_) + "\r\n");
  std::atomic<int> answers{0};
  fault_ = [this, &answers](const RecordedRequest& r) {
    std::string reply = RangeReply(data_, r);
    // Three answers have a byte of their body flipped.
    const int number = answers.fetch_add(1);
    // The counter is shared by all connections, so exactly three of the 160 answers are damaged,
    // whichever threads they go to.
    if (number == 3 || number == 50 || number == 100)
      reply[reply.size() - 1] = static_cast<char>(reply[reply.size() - 1] ^ 0x20);
    return FaultReply{reply, FaultReply::After::kKeepAlive};
  };
  S::HttpSource source(canonical, data_.size());
  std::atomic<int> wrong{0}, ok{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::string out(300, '\0');
      for (int i = 0; i < 40; ++i) {
        const uint64_t at = (t * 1009 + i * 97) % (data_.size() - 300);
        // A refused read is allowed and simply not counted; wrong bytes in a read that reports
        // success are not.
        if (!source.Read(out.data(), at, 300)) continue;
        ++ok;
        if (out != data_.substr(at, 300)) ++wrong;
      }
      F::SetErrorChain(nullptr);
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each read is one request: the three refused fail, every other read, after them too, succeeds.
  EXPECT_EQ(ok.load(), 4 * 40 - 3);
}

TEST_F(RemoteSourceTest, ServerRetriesAndTransportLookups) {
  const std::string canonical = Load(StreamingTest::VersionTwoManifest(
      server_.Url(""), "", {{"game.bin", "t.bin", int64_t(data_.size()), "tr"}}, {{"tr", 1024, 8192}}));
  EXPECT_EQ(S::GetServerMaxRetry(server_.Url("t.bin")), 2);
  // An address that belongs to no server of the manifest gets the same 2 attempts and not an
  // error.
  EXPECT_EQ(S::GetServerMaxRetry("http://elsewhere/t.bin"), 2);
  const auto transport = S::GetFileTransport(canonical);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->md5size, 1024);
  // A path that is not listed has no transport, which is an empty result and not a failure.
  EXPECT_FALSE(S::GetFileTransport("/not/listed"));
  S::HttpSource source(canonical, data_.size());
  std::string out(5000, '\0');
  // 6000 to 10999 crosses the part boundary at 8192. Correct bytes show that the source took the
  // block and part sizes from the manifest, as nothing else here gives them to it.
  ASSERT_TRUE(source.Read(out.data(), 6000, 5000)) << NewestError().text;
  EXPECT_EQ(out, data_.substr(6000, 5000));
}

}  // namespace

// HTTP requests against a real nginx and the scriptable fault server, from the main thread (blocking,
// the body in one piece) and from a worker thread (events on the HTTP thread).
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Kestrune/Streaming/HttpCallback.h"
#include "Kestrune/Streaming/URL.h"

namespace {

namespace U = Kestrune::URL;
using StreamingTest::FaultReply;
using StreamingTest::FaultServer;
using StreamingTest::HttpResponse;
using StreamingTest::RecordedRequest;
using After = FaultReply::After;

// Records every event as a line; configurable request.
class Recorder : public U::DownloadCallback {
 public:
  // The event lives as long as the recorder, so a recorder must outlast its transfer: OnComplete
  // signals into it from the HTTP thread.
  Recorder() { Kestrune::Thread::CreateEvent(&done); }
  ~Recorder() override { Kestrune::Thread::CloseEvent(&done); }

  const char* GetIfModifiedSince() override { return ifModifiedSince; }
  bool WantsBody() override { return wantsBody; }
  void OnLastModified(const char* text) override {
    events.push_back("modified");
    lastModified = text;
  }
  void OnContentLength(int64_t length) override { events.push_back("length:" + std::to_string(length)); }
  void OnSuccess() override { events.push_back("success"); }
  void OnStatus(int32_t status) override { events.push_back("status:" + std::to_string(status)); }
  uint32_t GetTimeout() override { return timeout; }
  U::DownloadRange GetRange() override { return range; }
  // Two ways to cancel: the flag set from another thread, or a count of pieces. A negative
  // cancelAfterPieces switches the count off, and 1 lets the first piece through and cancels from
  // then on.
  bool IsCancelled() override { return stop.load() || (cancelAfterPieces >= 0 && pieces >= cancelAfterPieces); }
  uint32_t GetMinimumRate() override { return minimumRate; }
  const char* GetPostData() override { return post; }
  const char* GetContentType() override { return contentType; }
  U::DownloadCookie GetCookie() override { return cookie; }
  bool OnData(const void* bytes, uint32_t count) override {
    events.push_back("data");
    ++pieces;
    body.append(static_cast<const char*>(bytes), count);
    // Returning false tells the transfer to stop. The piece has already been counted and stored,
    // so a refused transfer still shows pieces == 1.
    return !refuse;
  }
  void OnComplete(int32_t c) override {
    events.push_back("complete:" + std::to_string(c));
    code = c;
    ++completes;
    // Signalled last, so that a woken waiter finds the code and the count already written. In
    // ManyThreadsShareTheHttpThread the recorder leaves scope soon after the wait ends.
    Kestrune::Thread::SignalEvent(&done);
  }

  // What the events were, with the data pieces folded into one "data".
  std::vector<std::string> Folded() const {
    std::vector<std::string> out;
    // Pieces data, data, data, complete:0 become data, complete:0. Only neighbours are folded, so
    // data arriving again after another event would still show up as a second entry.
    for (const std::string& e : events)
      if (out.empty() || e != "data" || out.back() != "data") out.push_back(e);
    return out;
  }
  // Matches at the start of the event, so "status" would find "status:200" and "data" finds any
  // piece.
  bool Saw(const std::string& prefix) const {
    for (const std::string& e : events)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The defaults describe a plain GET: a null pointer or a negative range leaves the matching
  // header out, as TheRequestAsTheServerSawIt checks for the first of its requests.
  const char* ifModifiedSince = nullptr;
  bool wantsBody = true;
  uint32_t timeout = 20000;
  U::DownloadRange range{-1, -1};
  int cancelAfterPieces = -1;
  // Any text here turns the request into a POST.
  const char* post = nullptr;
  // With post data and no type given, the request goes out as text/html.
  const char* contentType = nullptr;
  U::DownloadCookie cookie{nullptr, nullptr};
  bool refuse = false;
  uint32_t minimumRate = 0;
  // Atomic because a test thread sets it while the transfer is polling IsCancelled.
  std::atomic<bool> stop{false};

  std::vector<std::string> events;
  std::string body;
  std::string lastModified;
  int pieces = 0;
  // Starts at -1, which is no success, so a request that never completed cannot pass for code 0.
  int32_t code = -1;
  // A count and not a flag, so that a second completion is noticed too.
  int completes = 0;
  Kestrune::Thread::Event done;
};

enum class On { kMain, kWorker };
const char* Name(On on) { return on == On::kMain ? "main thread" : "worker thread"; }

// Runs a request to its end. From a worker: waits for OnComplete, then stops the HTTP thread so that an
// event after OnComplete would show up in the recorder before the test looks at it.
bool Fetch(On on, const std::string& url, Recorder* r) {
  // On the main thread the call blocks, and its result already tells whether the request
  // succeeded. On a worker it only tells whether the request was started, so the outcome has to
  // come from the code.
  if (on == On::kMain) return U::PerformRequest(url.c_str(), r);
  bool started = false;
  std::thread worker([&] {
    started = U::PerformRequest(url.c_str(), r);
    // A request that was not started raises no events, so waiting for it would hang.
    if (started) Kestrune::Thread::WaitEvent(&r->done);
  });
  worker.join();
  U::ShutdownRequests();
  // Reading started without a lock is fine here because join orders it after the worker's write.
  return started && r->code == 0;
}

// One nginx serves the whole suite, so its state is static and files put there by one test are
// seen by the next. A failed start is kept in started_ and error_, and SetUp then fails each test
// with the reason.
class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new StreamingTest::NginxServer();
    std::string error;
    started_ = nginx_->Start(true, &error);
    error_ = error;
    if (!started_) return;
    nginx_->Put("a.txt", StreamingTest::RandomBytes(5000, 1));
    nginx_->Put("big.bin", StreamingTest::RandomBytes(1 << 20, 2));
    // The same size and seed as r.bin below, so that both paths hold equal bytes and one expected
    // string serves both. Requests under norange/ get the whole file whatever range they ask for.
    nginx_->Put("norange/r.bin", StreamingTest::RandomBytes(1000, 3));
    nginx_->Put("r.bin", StreamingTest::RandomBytes(1000, 3));
    nginx_->Put("empty.txt", "");
  }
  static void TearDownTestSuite() {
    // The HTTP thread is stopped first, so that no transfer or kept connection is still in use
    // when the server goes away.
    U::ShutdownRequests();
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << error_; }

  static StreamingTest::NginxServer* nginx_;
  static bool started_;
  static std::string error_;
};
StreamingTest::NginxServer* NginxTest::nginx_ = nullptr;
bool NginxTest::started_ = false;
std::string NginxTest::error_;

TEST_F(NginxTest, EventsArriveInOrder) {
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder r;
    EXPECT_TRUE(Fetch(on, nginx_->Url("a.txt"), &r));
    EXPECT_EQ(r.body, StreamingTest::RandomBytes(5000, 1));
    // An assertion that ends the test, because the fixed indices below would otherwise read past
    // the end of a short list.
    ASSERT_GE(r.events.size(), 5u);
    EXPECT_EQ(r.events[0], "status:200");
    EXPECT_EQ(r.events[1], "success");
    // nginx sends Content-Length before Last-Modified.
    EXPECT_EQ(r.events[2], "length:5000");
    EXPECT_EQ(r.events[3], "modified");
    EXPECT_EQ(r.Folded().back(), "complete:0");
    // Status, success, length, modified, data and complete. Folding makes the count the same for
    // both threads, although a worker may receive the 5000 bytes in several pieces.
    EXPECT_EQ(r.Folded().size(), 6u);
    EXPECT_EQ(r.completes, 1);
    if (on == On::kMain) {
      EXPECT_EQ(r.pieces, 1);
    }
  }
}

TEST_F(NginxTest, NotModifiedGivesStatusAndCodeOnly) {
  // The first fetch learns the file's real Last-Modified text, which is sent back unchanged below
  // to get a 304.
  Recorder first;
  ASSERT_TRUE(Fetch(On::kMain, nginx_->Url("a.txt"), &first));
  ASSERT_FALSE(first.lastModified.empty());
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder r;
    // Only the pointer is kept, so first must outlive this recorder.
    r.ifModifiedSince = first.lastModified.c_str();
    EXPECT_FALSE(Fetch(on, nginx_->Url("a.txt"), &r));
    // The whole list is compared, which also proves that a 304 gives neither success nor length
    // nor data.
    EXPECT_EQ(r.events, (std::vector<std::string>{"status:304", "complete:4"}));
  }
}

TEST_F(NginxTest, EmptyBodyAndHttpCallback) {
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    System_Streaming::HttpCallback cb;
    const std::string url = nginx_->Url("empty.txt");
    if (on == On::kMain) {
      EXPECT_TRUE(U::PerformRequest(url.c_str(), &cb));
    } else {
      std::thread([&] {
        // A failed assertion inside the lambda leaves only the lambda. That is enough to skip the
        // wait, which would not end for a request that did not start.
        ASSERT_TRUE(U::PerformRequest(url.c_str(), &cb));
        Kestrune::Thread::WaitEvent(&cb.done);
      }).join();
    }
    EXPECT_EQ(cb.result, 0);
    EXPECT_EQ(cb.body, "");
    EXPECT_EQ(cb.receivedBytes, 0u);
  }
  // A fresh callback driven by hand, without any request, to check its time-out setting and how it
  // gathers pieces.
  System_Streaming::HttpCallback cb;
  EXPECT_EQ(cb.GetTimeout(), 15000u);
  cb.SetTimeout(30000);
  EXPECT_EQ(cb.GetTimeout(), 30000u);
  EXPECT_TRUE(cb.OnData("ab", 2));
  // An empty piece with a null pointer must be accepted and must change neither body nor count:
  // "ab", nothing and "c" make "abc" and 3 bytes.
  EXPECT_TRUE(cb.OnData(nullptr, 0));
  EXPECT_TRUE(cb.OnData("c", 1));
  EXPECT_EQ(cb.body, "abc");
  EXPECT_EQ(cb.receivedBytes, 3u);
  cb.Reset();
  EXPECT_EQ(cb.body, "");
}

TEST_F(NginxTest, RangesTakeOnlyTheRangeAskedFor) {
  const std::string data = StreamingTest::RandomBytes(1000, 3);
  struct Case {
    const char* what;
    const char* path;
    int64_t first, last;
    int32_t code;
    std::string body;
  };
  // Ranges include both ends, so 100 to 199 is 100 bytes. When the server ignores the range and
  // sends the file from 0, a request from 0 still succeeds and gets all 1000 bytes. A request from
  // 100 must fail with code 1, or bytes from the start would be taken for bytes at offset 100.
  const Case cases[] = {
      {"206 at the offset", "r.bin", 100, 199, 0, data.substr(100, 100)},
      {"range ignored, from 0", "norange/r.bin", 0, 99, 0, data},
      {"range ignored, from 100", "norange/r.bin", 100, 199, 1, ""},
  };
  for (On on : {On::kMain, On::kWorker}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(on)) + ": " + c.what);
      Recorder r;
      r.range = {c.first, c.last};
      EXPECT_EQ(Fetch(on, nginx_->Url(c.path), &r), c.code == 0);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.body, c.body);
      // The mismatch must be found before any byte is handed over, not after.
      if (c.code != 0) {
        EXPECT_FALSE(r.Saw("data"));
      }
      EXPECT_EQ(r.completes, 1);
    }
  }
}

TEST_F(NginxTest, CancelAndRefusalEndTheTransfer) {
  Recorder cancelled;
  // Tried on a worker only: the main thread delivers the body in one piece, so there would be no
  // second piece for the cancel to hold back.
  cancelled.cancelAfterPieces = 1;
  EXPECT_FALSE(Fetch(On::kWorker, nginx_->Url("big.bin"), &cancelled));
  EXPECT_EQ(cancelled.code, U::kResultCancelled);
  EXPECT_EQ(cancelled.pieces, 1);
  EXPECT_EQ(cancelled.completes, 1);
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder refused;
    // OnData then answers false to the first piece, and no further piece may follow it.
    refused.refuse = true;
    EXPECT_FALSE(Fetch(on, nginx_->Url("big.bin"), &refused));
    EXPECT_EQ(refused.code, U::kResultRefused);
    EXPECT_EQ(refused.pieces, 1);
    EXPECT_EQ(refused.completes, 1);
  }
}

TEST_F(NginxTest, SelfSignedCertificateIsRefused) {
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder r;
    EXPECT_FALSE(Fetch(on, nginx_->HttpsUrl("a.txt"), &r));
    // The exact code is left open; what matters is that the request fails before any of the body
    // is delivered.
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.Saw("data"));
    EXPECT_EQ(r.completes, 1);
  }
}

TEST_F(NginxTest, BodiesHeldInMemoryStopAtTheLimit) {
  // One byte over the limit, the smallest body that must be refused.
  nginx_->Put("huge.bin", std::string(U::kMaxBodyInMemory + 1, 'h'));
  Recorder r;
  EXPECT_FALSE(Fetch(On::kMain, nginx_->Url("huge.bin"), &r));
  EXPECT_EQ(r.code, U::kResultRefused);
  EXPECT_FALSE(r.Saw("data"));
  System_Streaming::HttpCallback cb;
  std::thread([&] {
    ASSERT_TRUE(U::PerformRequest(nginx_->Url("huge.bin").c_str(), &cb));
    Kestrune::Thread::WaitEvent(&cb.done);
  }).join();
  EXPECT_EQ(cb.result, U::kResultRefused);
  // Pieces that arrived before the refusal may remain in the body, so only the upper bound is
  // checked.
  EXPECT_LE(cb.body.size(), U::kMaxBodyInMemory);
  // The suite shares one root, so the large file is taken away again.
  std::filesystem::remove(nginx_->Root() + "/huge.bin");
}

// Many threads at once, and the main thread among them: every transfer gets its own range, whole, and
// exactly one completion.
TEST_F(NginxTest, ManyThreadsShareTheHttpThread) {
  const std::string data = StreamingTest::RandomBytes(1 << 20, 2);
  const std::string url = nginx_->Url("big.bin");
  std::atomic<int> wrong{0};
  auto fetch = [&](int thread, int i, bool main) {
    Recorder r;
    // Picks one of the 64 blocks of 16384 bytes that make up the 1 MiB file, so no range runs past
    // its end. Thread 1 with i = 2 gives 165 % 64 = 37, which is bytes 606208 to 622591.
    const int64_t first = ((thread * 131 + i * 17) % 64) * 16384;
    r.range = {first, first + 16383};
    const bool ok = U::PerformRequest(url.c_str(), &r);
    // On the main thread the request is already complete when the call returns. A worker's request
    // that failed to start is not waited for and counts as wrong below through its code of -1.
    if (!main && ok) Kestrune::Thread::WaitEvent(&r.done);
    if (r.code != 0 || r.completes != 1 || r.body != data.substr(static_cast<size_t>(first), 16384)) ++wrong;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) fetch(t, i, false);
    });
  // The main thread makes its blocking requests while the eight workers are still running; 99
  // merely gives it a thread number of its own in the offset formula.
  for (int i = 0; i < 16; ++i) fetch(99, i, true);
  for (std::thread& t : threads) t.join();
  // Only after the join, when no worker can still be waiting for a transfer.
  U::ShutdownRequests();
  EXPECT_EQ(wrong.load(), 0);
}

// Each test gets a server of its own, so the recorded requests and the connection count start from
// nothing and can be compared with exact numbers.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start([](const RecordedRequest&) { return FaultReply{}; })); }
  void TearDown() override {
    // The HTTP thread goes first, so that it is no longer talking to the server when that stops.
    U::ShutdownRequests();
    server_.Stop();
  }
  void Reply(std::string bytes, After after = After::kClose) {
    // The bytes are captured by value because the script runs later, after this call's parameters
    // are gone.
    server_.SetScript([bytes, after](const RecordedRequest&) { return FaultReply{bytes, after}; });
  }
  FaultServer server_;
};

TEST_F(FaultTest, StatusToCodeTable) {
  // Pairs each HTTP status with the code OnComplete must report. The 302 is sent without a
  // Location, so there is nothing to follow and it ends as the general error 1, like the 500.
  struct Case {
    int status;
    int32_t code;
  } cases[] = {{400, 10}, {403, 6}, {404, 3}, {304, 4}, {500, 1}, {302, 1}, {204, 0}, {201, 0}};
  for (On on : {On::kMain, On::kWorker}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(on)) + " " + std::to_string(c.status));
      Reply(HttpResponse(c.status, ""));
      Recorder r;
      EXPECT_EQ(Fetch(on, server_.Url("x"), &r), c.code == 0);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.events.front(), "status:" + std::to_string(c.status));
      EXPECT_EQ(r.Saw("success"), c.code == 0);
      EXPECT_EQ(r.completes, 1);
    }
  }
}

TEST_F(FaultTest, TheRequestAsTheServerSawIt) {
  Reply(HttpResponse(200, "ok"));
  Recorder plain;
  // Each fetch runs to its end before the next starts, so the indices into the recorded requests
  // below follow this order.
  ASSERT_TRUE(Fetch(On::kMain, server_.Url("dir/a b.txt"), &plain));
  Recorder head;
  // Not wanting the body turns the request into a HEAD.
  head.wantsBody = false;
  ASSERT_TRUE(Fetch(On::kWorker, server_.Url("h"), &head));
  Recorder post;
  post.post = "x";
  ASSERT_TRUE(Fetch(On::kWorker, server_.Url("p"), &post));
  Recorder typed;
  typed.post = "y=1";
  typed.contentType = "application/x-www-form-urlencoded";
  typed.range = {5, 9};
  typed.cookie = {"n", "v"};
  typed.ifModifiedSince = "Sat, 19 Dec 2026 08:00:00 GMT";
  ASSERT_FALSE(Fetch(On::kMain, server_.Url("t"), &typed));  // a 200 for a range from 5 is refused

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dir/a%20b.txt");
  for (const char* header : {"Range", "Cookie", "If-Modified-Since", "Content-type"})
    EXPECT_FALSE(requests[0].Has(header)) << header;
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[2].method, "POST");
  // The post data is sent with a line end added, so "x" arrives as three bytes.
  EXPECT_EQ(requests[2].body, "x\r\n");
  EXPECT_EQ(requests[2].Header("Content-type"), "text/html");
  EXPECT_FALSE(requests[2].Has("Range"));
  EXPECT_FALSE(requests[2].Has("Cookie"));
  EXPECT_EQ(requests[3].body, "y=1\r\n");
  EXPECT_EQ(requests[3].Header("Content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[3].Header("Range"), "bytes=5-9");
  EXPECT_EQ(requests[3].Header("Cookie"), "n=v");
  EXPECT_EQ(requests[3].Header("If-Modified-Since"), "Sat, 19 Dec 2026 08:00:00 GMT");
}

TEST_F(FaultTest, ConnectionsAreKeptAlive) {
  Reply(HttpResponse(200, "kept"), After::kKeepAlive);
  for (int i = 0; i < 5; ++i) {
    Recorder r;
    ASSERT_TRUE(U::PerformRequest(server_.Url("k" + std::to_string(i)).c_str(), &r));
    EXPECT_EQ(r.body, "kept");
  }
  EXPECT_EQ(server_.Requests().size(), 5u);
  // Five requests over a single connection show that it was reused and not opened anew each time.
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(FaultTest, HugeContentLengthIsSaturated) {
  server_.SetScript([](const RecordedRequest& request) {
    // An answer to HEAD has no body, so the connection can stay open after the headers in spite of
    // the promised length.
    return FaultReply{"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n",
                      request.method == "HEAD" ? After::kKeepAlive : After::kClose};
  });
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder r;
    r.wantsBody = false;
    EXPECT_TRUE(Fetch(on, server_.Url("h"), &r));
    // 5000000000 does not fit a signed 32-bit value and is reported as the largest one. Index 2
    // follows status and success.
    EXPECT_EQ(r.events[2], "length:2147483647");
  }
}

TEST_F(FaultTest, AStallTimesOut) {
  // Four of the 100 promised bytes arrive and then nothing, so only the time-out can end the
  // transfer.
  Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", After::kStall);
  Recorder worker;
  worker.timeout = 150;
  EXPECT_FALSE(Fetch(On::kWorker, server_.Url("s"), &worker));
  EXPECT_EQ(worker.code, U::kResultTimedOut);
  EXPECT_EQ(worker.completes, 1);
  Recorder main;
  main.timeout = 150;
  EXPECT_FALSE(Fetch(On::kMain, server_.Url("s"), &main));
  // The same stall has a different code here: the blocking path reports a network error where the
  // worker's path reports a time-out.
  EXPECT_EQ(main.code, U::kResultNetworkError);
}

// A server that sends a byte now and then keeps the idle time-out from running out, but not a minimum
// rate above its own, judged over each time-out's period; a rate it meets lets it finish.
TEST_F(FaultTest, ADripBelowTheMinimumRateTimesOut) {
  // At about 200 bytes a second these 100 bytes take half a second, longer than the 300 ms period
  // of the failing case, so its rate is judged before the body is whole.
  const std::string body(100, 'x');
  server_.SetScript([body](const RecordedRequest&) {
    FaultReply reply{HttpResponse(200, body), After::kDrip};
    reply.dripMs = 5;  // about 200 bytes a second
    return reply;
  });
  // The rate is judged once a time-out's period has passed: the drip that must pass ends within its
  // first period (a long one, so that a pause of a loaded machine cannot fail it by the idle time-out).
  struct Case {
    uint32_t minimumRate;
    uint32_t timeout;
    int32_t code;
  };
  // The drip's 200 bytes a second lie far below 4000 and far above 20, so small changes in speed
  // do not alter either outcome.
  for (const Case& c : {Case{4000, 300, U::kResultTimedOut}, Case{20, 20000, U::kResultOK}}) {
    SCOPED_TRACE(c.minimumRate);
    Recorder r;
    r.timeout = c.timeout;
    r.minimumRate = c.minimumRate;
    EXPECT_EQ(Fetch(On::kWorker, server_.Url("d"), &r), c.code == U::kResultOK);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.completes, 1);
    if (c.code == U::kResultOK) {
      EXPECT_EQ(r.body, body);
    }
  }
}

// A caller that gives up ends a transfer at once, also while the server sends nothing.
TEST_F(FaultTest, ACancelEndsASilentTransfer) {
  Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", After::kStall);
  Recorder r;
  // Far longer than the test should take, so that the cancel and not the idle time-out ends the
  // transfer.
  r.timeout = 60000;
  std::thread stopper([&r] {
    // Gives the transfer time to receive its first bytes and reach the silent stretch before the
    // flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.stop.store(true);
  });
  EXPECT_FALSE(Fetch(On::kWorker, server_.Url("s"), &r));
  stopper.join();
  EXPECT_EQ(r.code, U::kResultCancelled);
  EXPECT_EQ(r.completes, 1);
}

TEST_F(FaultTest, RedirectsFollowHttpOnly) {
  // Chooses the answer by path: two redirects to other schemes, which must not be followed, one to
  // this same server, and the final page for anything else.
  server_.SetScript([this](const RecordedRequest& request) {
    if (request.target == "/file") return FaultReply{HttpResponse(302, "", "Location: file:///etc/passwd\r\n")};
    if (request.target == "/ftp") return FaultReply{HttpResponse(302, "", "Location: ftp://127.0.0.1/x\r\n")};
    if (request.target == "/moved")
      return FaultReply{HttpResponse(301, "moved body", "Location: " + server_.Url("final") + "\r\nX-A: 1\r\n")};
    return FaultReply{HttpResponse(200, "final body")};
  });
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    for (const char* refused : {"file", "ftp"}) {
      Recorder r;
      EXPECT_FALSE(Fetch(on, server_.Url(refused), &r));
      EXPECT_NE(r.code, 0);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.completes, 1);
    }
    Recorder followed;
    EXPECT_TRUE(Fetch(on, server_.Url("moved"), &followed));
    EXPECT_EQ(followed.body, "final body");
    // The first event is already the final 200, so the 301 raised no status of its own.
    EXPECT_EQ(followed.events[0], "status:200");
    EXPECT_EQ(followed.events[2], "length:10");  // the redirect's own length is not reported
  }
}

TEST_F(FaultTest, NotHttpAndRefusedConnections) {
  Reply("SSH-2.0-nothing like http\r\n\r\n");
  for (On on : {On::kMain, On::kWorker}) {
    SCOPED_TRACE(Name(on));
    Recorder r;
    EXPECT_FALSE(Fetch(on, server_.Url("x"), &r));
    // An answer that is not HTTP still gives a status event, with -1 for the status that could not
    // be read, and then the general error 1.
    EXPECT_EQ(r.events, (std::vector<std::string>{"status:-1", "complete:1"}));
  }
  const uint16_t closed = StreamingTest::PickFreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  Recorder main, worker;
  EXPECT_FALSE(Fetch(On::kMain, url, &main));
  // Without a connection there is no status event at all. The blocking path has a code of its own
  // for this, 8, while the worker's path gives the general error 1.
  EXPECT_EQ(main.events, (std::vector<std::string>{"complete:8"}));
  EXPECT_FALSE(Fetch(On::kWorker, url, &worker));
  EXPECT_EQ(worker.events, (std::vector<std::string>{"complete:1"}));
}

TEST_F(FaultTest, ExactlyOneCompletionUnderEveryFault) {
  struct Case {
    const char* what;
    std::string bytes;
    After after;
    bool ok;
  };
  // Breaks the exchange at successive points, from no answer at all to a short body. The wrong
  // Content-Range starts at 0 although 5 was asked for. The garbage is built with its length of 16
  // because its first byte is zero and would otherwise end the string.
  const Case cases[] = {
      {"reset before any answer", "", After::kReset, false},
      {"closed before any answer", "", After::kClose, false},
      {"reset in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", After::kReset, false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", After::kClose, false},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\nabc", After::kClose, false},
      {"headers cut off", "HTTP/1.1 200 OK\r\nContent-Le", After::kClose, false},
      {"wrong Content-Range", "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n0123456789",
       After::kClose, false},
      {"stall in the headers", "HTTP/1.1 200 OK\r\n", After::kStall, false},
      {"garbage", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16), After::kClose, false},
      {"204 with keep-alive", HttpResponse(204, ""), After::kKeepAlive, true},
  };
  for (On on : {On::kMain, On::kWorker}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(on)) + ": " + c.what);
      Reply(c.bytes, c.after);
      Recorder r;
      // Keeps the stalled case short.
      r.timeout = 200;
      r.range = {5, 9};
      // The one case that must succeed asks for no range, so that it is not judged by an offset
      // its empty answer cannot confirm.
      if (std::string(c.what) == "204 with keep-alive") r.range = {-1, -1};
      EXPECT_EQ(Fetch(on, server_.Url("f"), &r), c.ok);
      EXPECT_EQ(r.completes, 1);
      // The completion must also be the last event; Fetch has stopped the HTTP thread by now, so a
      // late one would be in the list.
      EXPECT_EQ(r.events.back().rfind("complete:", 0), 0u);
    }
  }
}

TEST(URLParsing, EscapingAndInvalidURLs) {
  EXPECT_EQ(U::EscapeURL("http://h/a b"), "http://h/a%20b");
  // A valid escape such as %41 is left alone, while a percent sign without two hex digits after it
  // is itself escaped as %25, also at the very end.
  EXPECT_EQ(U::EscapeURL("http://h/%41%zz%"), "http://h/%41%25zz%25");
  EXPECT_EQ(U::EscapeURL("http://h/\"<>{}|\\^`\x7f\xc3\xa9"), "http://h/%22%3C%3E%7B%7D%7C%5C%5E%60%7F%C3%A9");
  // The characters that divide a URL into path, query and fragment must stay as they are.
  EXPECT_EQ(U::EscapeURL("http://h/p?q=1&r=2#f"), "http://h/p?q=1&r=2#f");
  Recorder r;
  EXPECT_FALSE(U::PerformRequest("not a url", &r));
  EXPECT_FALSE(U::PerformRequest("", &r));
  EXPECT_FALSE(U::PerformRequest(nullptr, &r));
  // A request that cannot start raises no event, not even a completion, so a caller must not wait
  // after a false return.
  EXPECT_TRUE(r.events.empty());
}

TEST(URLParsing, HeaderValues) {
  // Leading blanks and a plus sign are accepted, parsing stops at the first character that is not
  // a digit, and text without a number gives 0. Values outside 32 bits are held at the nearest
  // limit, in both directions.
  struct Case {
    const char* text;
    int64_t length;
  } lengths[] = {{"5000", 5000},          {" 12 ", 12},         {"5000000000", 2147483647},
                 {"-5000000000", INT32_MIN}, {"abc", 0},        {"12abc", 12},
                 {"+7", 7},              {"99999999999999999999999", 2147483647}};
  for (const Case& c : lengths) EXPECT_EQ(U::ParseContentLength(c.text), c.length) << c.text;
  int64_t first = -1;
  EXPECT_TRUE(U::ParseContentRangeStart("bytes 100-199/1000", &first));
  EXPECT_EQ(first, 100);
  // The unit is matched without regard to case, and an unknown total written as * is allowed.
  EXPECT_TRUE(U::ParseContentRangeStart("Bytes 0-0/*", &first));
  EXPECT_EQ(first, 0);
  // Unlike a length, a start too large for 64 bits is rejected and not held at a limit, since a
  // changed offset would put the bytes in the wrong place.
  for (const char* bad : {"bytes */1000", "items 1-2/3", "bytes 100", "", "bytes 99999999999999999999-1/2"})
    EXPECT_FALSE(U::ParseContentRangeStart(bad, &first)) << bad;
  int32_t status = 0;
  EXPECT_TRUE(U::ParseStatusLine("HTTP/1.1 206 Partial Content\r\n", &status));
  EXPECT_EQ(status, 206);
  EXPECT_TRUE(U::ParseStatusLine("HTTP/2 404\r\n", &status));
  EXPECT_EQ(status, 404);
  // The status must have exactly three digits and be present, and here the protocol name is
  // matched with its case.
  for (const char* bad : {"HTTP/1.1 20\r\n", "HTTP/1.1 2000\r\n", "http/1.1 200\r\n", "HTTP/1.1\r\n"})
    EXPECT_FALSE(U::ParseStatusLine(bad, &status)) << bad;
}

TEST(TextFetcher, NoContentEmptiesTheBody) {
  Kestrune::Thread::Event caller;
  Kestrune::Thread::CreateEvent(&caller);
  Brine::TextFetcher fetcher("http://127.0.0.1/", &caller, 5);
  // The callbacks are called by hand, so no server is needed. After a 204, later data is accepted
  // without an error but must not appear in the body.
  fetcher.OnStatus(204);
  EXPECT_TRUE(fetcher.OnData("late", 4));
  fetcher.OnComplete(0);
  EXPECT_EQ(fetcher.Body(), "");
  // A wait of zero only polls. Completion has to signal both the caller's event and the fetcher's
  // own.
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &caller), nullptr);
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, fetcher.Done()), nullptr);
  EXPECT_EQ(fetcher.GetTimeoutSetting(), 5u);
  EXPECT_EQ(fetcher.GetTimeout(), 60000u);
  Kestrune::Thread::CloseEvent(&caller);
}

}  // namespace

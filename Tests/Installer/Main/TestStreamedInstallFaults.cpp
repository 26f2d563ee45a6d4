// The installer program streaming the sample's data archive from the tests' fault server on loopback,
// which answers ranges from the served files and breaks the answers a test asks it to: a server that
// stops sending or sends a byte now and then ends the install after the manifest's stall time-out, with
// the progress text saying what it waits for; a stop (SIGINT, SIGTERM) ends a run that waits at once;
// damaged answers are fetched again, and an answer damaged every time fails the install after a few
// tries. No run installs a wrong byte or leaves anything behind. A medium whose manifest start-up builds
// from its version service (the tool's --service) gets the same bounds and stop for the service's answer
// and the server configuration, and a server that answers late is asked again once, not for each request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/PageCache.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

namespace {

using StreamingTest::FaultReply;
using StreamingTest::RecordedRequest;

constexpr int32_t kBlock = 16384;             // the sample's transport layout
constexpr int32_t kSplit = 4 * 1024 * 1024;
constexpr int64_t kStoredBlock = kBlock + 32;  // a block with its digest
// A file in the middle of the data archive, whose bytes the silent servers hold back.
const char* const kSilentEntry = "Data\\Group10\\file0040.bin";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The documents of a product's servers beside its archives: the server configuration and manifests.
bool IsServiceDocument(const std::string& name) {
  return name.size() > 4 && (name.compare(name.size() - 4, 4, ".xml") == 0 ||
                             (name.size() > 5 && name.compare(name.size() - 5, 5, ".mfil") == 0));
}

// "bytes=a-b" into a and b; false for anything else.
bool ParseRange(const std::string& value, int64_t* first, int64_t* last) {
  return sscanf(value.c_str(), "bytes=%lld-%lld", reinterpret_cast<long long*>(first),
                reinterpret_cast<long long*>(last)) == 2 &&
         *first >= 0 && *last >= *first;
}

// Waits for a run for at most the seconds given, and kills it after them, so that a run that waits for
// ever fails the test instead of holding it: its exit code, or -1 when it had to be killed.
int WaitAtMost(pid_t pid, double seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (TestSupport::HasEnded(pid)) return TestSupport::WaitForExit(pid, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  TestSupport::WaitForExit(pid, true);
  return -1;
}

class StreamedInstallFaultsTest : public ::testing::Test {
 protected:
  // What the server does to an answer: the request's number (from 0), the request, the served file's
  // bytes, the answer's first offset in it and its body, and the reply to send.
  using Fault = std::function<void(size_t number, const RecordedRequest& request, const std::string& file,
                                   int64_t first, std::string& body, FaultReply& reply)>;

  void SetUp() override {
    char pattern[] = "/tmp/kestrune-streamfaults-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
    // The plain layout: the archive as it is.
    std::filesystem::create_directories(root_ + "/plain");
    std::filesystem::copy_file(root_ + "/sample/medium/SampleData.VKA", root_ + "/plain/SampleData.VKA");
    medium_ = {root_ + "/sample", "SampleData.VKA", root_ + "/plain/"};
  }

  // The streamed medium a run installs: its folder (the tool's layout), the streamed archive's name and
  // the folder that holds that archive as it is.
  struct Medium {
    std::string folder;
    std::string archive;
    std::string plain;
  };

  // From here on, the medium is one of a single large file (installed in ranges) beside a few small
  // ones, in the plain layout.
  void UseLargeMedium() {
    const std::string folder = root_ + "/large";
    if (!std::filesystem::exists(folder + "/server/PayloadData.VKA")) {
      ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL,
                                      {"--large", folder, "34", "stored", "file", "1", "raw", "--streamed", "plain"}),
                0);
    }
    medium_ = {folder, "PayloadData.VKA", folder + "/server/"};
  }
  // The bytes a process has handed to write calls so far, from /proc; -1 when it cannot be read.
  static int64_t WrittenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
  }
  // How many bytes of the running install's local copy of the streamed archive equal the medium's, in
  // whole 4 KiB pieces (0 while there is no copy). The copy is read past the page cache where the file
  // system allows it, so that looking leaves no page of it cached.
  // The path of the file of the running install's state folder named name; empty while there is none.
  std::string InState(const std::string& name) const {
    std::error_code error;
    const std::string state = root_ + "/home/state/Kestrune Installer";
    std::string found;
    for (auto it = std::filesystem::recursive_directory_iterator(state, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->path().filename() == name) found = it->path();
    return found;
  }
  int64_t RightBytesInCopy() const {
    const std::string copy = InState(medium_.archive);
    if (copy.empty()) return 0;
    int fd = open(copy.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) fd = open(copy.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::ifstream medium(medium_.plain + medium_.archive, std::ios::binary);
    constexpr size_t kPiece = 4096, kRead = 1 << 20;
    std::unique_ptr<char, decltype(&std::free)> kept(static_cast<char*>(std::aligned_alloc(kPiece, kRead)), &std::free);
    std::vector<char> plain(kRead);
    int64_t right = 0;
    for (off_t at = 0;; at += static_cast<off_t>(kRead)) {
      const ssize_t got = pread(fd, kept.get(), kRead, at);
      if (got <= 0) break;
      medium.read(plain.data(), got);
      const size_t both = std::min<size_t>(static_cast<size_t>(got), static_cast<size_t>(medium.gcount()));
      for (size_t i = 0; i + kPiece <= both; i += kPiece)
        if (std::memcmp(kept.get() + i, plain.data() + i, kPiece) == 0) right += static_cast<int64_t>(kPiece);
      if (both < kRead) break;
    }
    close(fd);
    return right;
  }

  // Starts a run and kills it (SIGKILL) once the server has answered mark bytes and what it answered
  // had time to reach the local copy; false when the mark was not reached.
  // How many bytes of the medium's archive the running install's local copy records right digests of,
  // in whole blocks (the digest companion of a store without pins: an MD5 of each block); -1 while it
  // keeps none.
  int64_t RightDigestsInCopy() const {
    const std::string companion = InState(medium_.archive + ".md5");
    if (companion.empty()) return -1;
    std::ifstream digests(companion, std::ios::binary);
    std::ifstream medium(medium_.plain + medium_.archive, std::ios::binary);
    std::vector<char> block(Kestrune::Storage::kDefaultBlockSize);
    int64_t right = 0;
    for (char recorded[16]; digests.read(recorded, 16);) {
      medium.read(block.data(), static_cast<std::streamsize>(block.size()));
      const auto got = static_cast<uint32_t>(medium.gcount());
      if (got == 0) break;
      uint8_t digest[16];
      Kestrune::Hash::MD5(digest, block.data(), got);
      if (std::memcmp(digest, recorded, 16) == 0) right += got;
    }
    return right;
  }

  // With another signal than SIGKILL (a stop), the run's exit code is kept in stoppedExit_.
  bool KillOnceServed(const std::atomic<int64_t>& served, int64_t mark, int signal = SIGKILL) {
    const pid_t pid = Start();
    if (pid <= 0) return false;
    for (int i = 0; i < 600 && served.load() < mark && !TestSupport::HasEnded(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool reached = served.load() >= mark;
    // Everything answered is given time to reach the local copy: until the copy holds as many right
    // bytes as were answered (a piece less for each of a few requests' unaligned ends), and as many
    // bytes under right digests where it records them (written after the bytes, each request's once
    // its blocks are hashed), and then until the program has written nothing for 600 ms, at most 20 s
    // each. Under a loaded machine's scheduling the commits of downloaded bytes lag: a pause of the
    // program's writes alone was seen to come before they were done, and once before the digests of a
    // request whose bytes were already in the copy.
    if (reached) {
      // Each wait is bounded by time, not by a count of reads: a read of the copy takes seconds in a
      // sanitizer build, and the waits together stay well inside the run's stall time-out.
      using Clock = std::chrono::steady_clock;
      const auto within = [](Clock::time_point start) { return Clock::now() - start < std::chrono::seconds(20); };
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const int64_t answered = served.load();
      for (const auto start = Clock::now();
           within(start) && RightBytesInCopy() + (64 << 10) < answered && !TestSupport::HasEnded(pid);)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (const auto start = Clock::now(); within(start) && !TestSupport::HasEnded(pid);) {
        const int64_t digested = RightDigestsInCopy();
        if (digested < 0 || digested + (64 << 10) >= answered) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      int64_t written = WrittenBytes(pid);
      for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t now = WrittenBytes(pid);
        quiet = now == written ? quiet + 1 : 0;
        written = now;
      }
    }
    kill(pid, signal);
    stoppedExit_ = signal == SIGKILL ? -1 : WaitAtMost(pid, 30);
    if (signal == SIGKILL) TestSupport::WaitForExit(pid, true);
    return reached;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (getenv("KEEP_STREAMFAULTS")) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A fault that answers until the answers counted in served reach mark bytes, and then nothing (the
  // answers stall).
  static Fault AnswerUpTo(std::shared_ptr<std::atomic<int64_t>> served, int64_t mark) {
    auto mutex = std::make_shared<std::mutex>();
    return [served, mark, mutex](size_t, const RecordedRequest&, const std::string&, int64_t, std::string& body,
                                 FaultReply& reply) {
      std::lock_guard<std::mutex> lock(*mutex);
      if (served->load() >= mark) {
        reply.after = FaultReply::After::kStall;
        return;
      }
      served->fetch_add(static_cast<int64_t>(body.size()));
    };
  }

  // Serves the transport layout (server/) or the plain one through the fault, and writes the streamed
  // medium's manifest naming the server, with the stall time-out and the first pause before a refused
  // chunk is asked for again when they are given; pinned, the manifest gives the digests of the
  // archive's chunks, as the medium's maker writes them.
  void Serve(bool transport, Fault fault, int stallTimeout, bool pinned = false, int refusalPause = 0) {
    const std::string folder = transport ? medium_.folder + "/server/" : medium_.plain;
    if (server_) server_->Stop();
    server_ = std::make_unique<StreamingTest::FaultServer>();
    served_ = 0;
    ASSERT_TRUE(server_->Start([this, folder, fault](const RecordedRequest& r) {
      const size_t number = served_.fetch_add(1);
      FaultReply reply;
      const std::string name = r.target.substr(r.target.rfind('/') + 1);
      // What a product's version service answers to the POST of its records, and the documents the
      // answer leads to (the server configuration, the manifest on its servers), whole.
      if (r.method == "POST" || (r.method == "GET" && !r.Has("Range") && IsServiceDocument(name))) {
        const std::string& document = Cached(folder + (r.method == "POST" ? "version.xml" : name));
        std::string body = document;
        reply.after = FaultReply::After::kKeepAlive;
        if (fault) fault(number, r, document, 0, body, reply);
        // A fault may give the whole answer.
        if (reply.bytes.empty()) reply.bytes = StreamingTest::HttpResponse(document.empty() ? 404 : 200, body);
        return reply;
      }
      const std::string& file = Cached(folder + name);
      int64_t first = 0, last = 0;
      if (r.method != "GET" || name.empty() || file.empty() || !ParseRange(r.Header("Range"), &first, &last) ||
          first >= static_cast<int64_t>(file.size())) {
        reply.bytes = StreamingTest::HttpResponse(404, "");
        return reply;
      }
      last = std::min<int64_t>(last, static_cast<int64_t>(file.size()) - 1);
      std::string body = file.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      reply.after = FaultReply::After::kKeepAlive;
      if (fault) fault(number, r, file, first, body, reply);
      const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(file.size()) + "\r\n";
      reply.bytes = StreamingTest::HttpResponse(206, body, range);
      // A stalled answer sends its head and a few bytes of its body, then nothing.
      if (reply.after == FaultReply::After::kStall) reply.bytes.resize(reply.bytes.find("\r\n\r\n") + 4 + 10);
      return reply;
    }));
    const std::string& archive = medium_.archive;
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + archive));
    std::string manifest = StreamingTest::VersionTwoManifest(
        server_->Url(""), "", {{archive, archive, size, transport ? archive : ""}},
        transport ? std::vector<StreamingTest::ManifestTransport>{{archive, kBlock, kSplit}}
                  : std::vector<StreamingTest::ManifestTransport>{});
    if (pinned) {
      const std::string entry = "file=" + archive + "\r\n";
      manifest.insert(manifest.find(entry) + entry.size(),
                      "\tchunkdigests=" + Kestrune::Streaming::ChunkDigestsText(Cached(medium_.plain + archive)) + "\r\n");
    }
    if (stallTimeout > 0) manifest += "parameter=stalltimeout\r\n\tvalue=" + std::to_string(stallTimeout) + "\r\n";
    if (refusalPause > 0) manifest += "parameter=refusalpause\r\n\tvalue=" + std::to_string(refusalPause) + "\r\n";
    std::ofstream(medium_.folder + "/streamed/Installer.mfil", std::ios::binary) << manifest;
  }

  // The sample becomes a product's that names no manifest but its version service on the server (the
  // tool's --service; such a medium cannot pin): start-up posts the product's records there and builds
  // its manifest from what the answer leads to. The fault sees the documents' answers too (first 0, the
  // whole body).
  void ServeThroughService(Fault fault) {
    Serve(true, std::move(fault), 0);
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--service", medium_.folder, server_->Url("")}), 0);
    ASSERT_FALSE(std::filesystem::exists(medium_.folder + "/streamed/Installer.mfil"));
    // The documents name this server now.
    std::lock_guard<std::mutex> lock(filesMutex_);
    files_.clear();
  }

  const std::string& Cached(const std::string& path) {
    std::lock_guard<std::mutex> lock(filesMutex_);
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.emplace(path, ReadText(path)).first;
    return it->second;
  }

  // Starts the installer on the streamed medium, headless, its output in <root>/run.out.
  pid_t Start() {
    // The last run's output goes first: a test that watches the output must see this run's only.
    std::error_code ignored;
    std::filesystem::remove(root_ + "/run.out", ignored);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("KESTRUNE_FRONTEND=", 0) != 0 && text.rfind("DISPLAY=", 0) != 0) environment.push_back(text);
    }
    environment.push_back("KESTRUNE_FRONTEND=headless");
    return TestSupport::StartWithOutput(KESTRUNE_INSTALLER_PROGRAM,
                                        {"--path", medium_.folder + "/streamed/", "--errors", root_ + "/messages.log",
                                         "--destination", Game()},
                                        environment, root_ + "/run.out", root_ + "/run.err");
  }
  int Install() { return TestSupport::WaitForExit(Start(), true); }

  std::string Game() const { return root_ + "/game"; }
  std::string Output() const { return ReadText(root_ + "/run.out"); }
  std::string Messages() const { return ReadText(root_ + "/messages.log"); }
  std::string Report() const {
    return Output() + "\n--- messages:\n" + Messages() + "\n--- standard error:\n" + ReadText(root_ + "/run.err");
  }

  // A failed download is told in one line that names the streamed file, the server and the cause;
  // no second line with a raw code and the path of the file's local copy follows.
  void ExpectOneClearError() const {
    // The last run's block of the message log (the runs of one test append to it).
    std::string messages = Messages();
    const size_t last = messages.rfind("====  Message Log");
    if (last != std::string::npos) messages.erase(0, last);
    size_t errors = 0;
    for (size_t at = messages.find("ERROR: "); at != std::string::npos; at = messages.find("ERROR: ", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << Report();
    const std::string origin = server_->Url("").substr(0, server_->Url("").size() - 1);
    EXPECT_NE(messages.find("ERROR: The download of \"" + medium_.archive + "\" from " + origin + " failed: "),
              std::string::npos)
        << Report();
  }

  // A start-up that could not fetch what builds the medium's manifest says so in one error line that
  // names what it fetched (the version service, a document), its server and, when given, the cause.
  void ExpectOneClearStartUpError(const std::string& what, const char* cause) const {
    std::string messages = Messages();
    const size_t last = messages.rfind("====  Message Log");
    if (last != std::string::npos) messages.erase(0, last);
    std::vector<std::string> errors;
    for (size_t at = messages.find("ERROR: "); at != std::string::npos; at = messages.find("ERROR: ", at + 1))
      errors.push_back(messages.substr(at, messages.find('\n', at) - at));
    ASSERT_EQ(errors.size(), 1u) << Report();
    const std::string origin = server_->Url("").substr(0, server_->Url("").size() - 1);
    EXPECT_NE(errors[0].find(origin), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(what), std::string::npos) << errors[0];
    // In a person's words: no method name after it, no duration in milliseconds.
    EXPECT_EQ(errors[0].find("::"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("000 ms"), std::string::npos) << errors[0];
    if (cause != nullptr) {
      EXPECT_NE(errors[0].find(cause), std::string::npos) << errors[0];
    }
  }

  // A failed or stopped run leaves nothing: no archive, no loose file, no temporary data. A run stopped
  // while it streamed keeps its download in the medium's streamed data folder, and nothing else.
  void ExpectNothingLeft(bool downloadKept = false) const {
    EXPECT_FALSE(std::filesystem::exists(Game() + "/Data.VKA"));
    EXPECT_FALSE(std::filesystem::exists(Game() + "/Update.VKA"));
    EXPECT_FALSE(std::filesystem::exists(Game() + "/Docs"));
    EXPECT_FALSE(std::filesystem::exists(Game() + "/Payload"));
    const std::string temporary = root_ + "/home/state/Kestrune Installer";
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(temporary, ignored)) {
      const std::string name = item.path().filename().string();
      if (!downloadKept || name.rfind("Kestrune Installer Streamed Data - ", 0) != 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    if (downloadKept) {
      EXPECT_NE(Messages().find("delete that folder to remove it"), std::string::npos) << Report();
    }
  }
  void ExpectInstalledRight() const {
    if (medium_.archive == "SampleData.VKA") {
      EXPECT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", Game()}), 0);
      return;
    }
    // The payload's files, byte for byte.
    const std::string payload = medium_.folder + "/payload";
    size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(payload)) {
      if (!item.is_regular_file()) continue;
      ++files;
      const std::string name = item.path().string().substr(payload.size());
      EXPECT_TRUE(ReadText(item.path()) == ReadText(Game() + name)) << name;
    }
    EXPECT_GT(files, 0u);
  }

  // The offset of the middle of an entry's stored bytes in the data archive; 0 when it is none.
  uint64_t EntryMiddle(const char* name) const {
    ArchiveHandle archive = 0;
    uint64_t offset = 0;
    if (SFileOpenArchive((medium_.plain + medium_.archive).c_str(), 0, 0, &archive)) {
      IOUnit* unit = nullptr;
      if (SFileOpenFile(archive, name, 0, &unit))
        offset = IOUnit::GetFileOffset(unit) + IOUnit::GetCompressedSize(unit) / 2;
      IOUnit::Release(unit);
      SFileCloseArchive(archive);
    }
    return offset;
  }

  // Where a byte in the middle of an entry's stored bytes lies on the server: the served file's name and
  // the offset in it (in the transport layout, of its block's start).
  struct Place {
    std::string file;
    int64_t at;
  };
  Place ServedAt(const char* entry, bool transport) const {
    const uint64_t data = EntryMiddle(entry);
    if (!transport) return {medium_.archive, static_cast<int64_t>(data)};
    const int64_t storedBlock = static_cast<int64_t>(data / kBlock) * kStoredBlock;
    const int64_t partSize = kSplit + 32 * (kSplit / kBlock);
    return {medium_.archive + "." + std::to_string(storedBlock / partSize), storedBlock % partSize};
  }
  static bool Covers(const RecordedRequest& r, const Place& place, int64_t first, size_t length) {
    return r.target.substr(r.target.rfind('/') + 1) == place.file && place.at >= first &&
           place.at - first < static_cast<int64_t>(length);
  }

  // How many requests asked for a range that holds the stored offset (of the part file, in the
  // transport layout).
  size_t RequestsCovering(const std::string& name, int64_t offset) const {
    size_t count = 0;
    for (const RecordedRequest& r : server_->Requests()) {
      int64_t first = 0, last = 0;
      if (r.target.substr(r.target.rfind('/') + 1) == name && ParseRange(r.Header("Range"), &first, &last) &&
          first <= offset && offset <= last)
        ++count;
    }
    return count;
  }

  std::string root_;
  int stoppedExit_ = -1;
  Medium medium_;
  std::unique_ptr<StreamingTest::FaultServer> server_;
  std::atomic<size_t> served_{0};
  std::mutex filesMutex_;
  std::map<std::string, std::string> files_;
};

// Answers that hold a file's bytes go silent: their head and a few bytes come, then nothing (stall), or
// one byte a second (drip). The manifest's stall time-out of 3 s ends the install, which says what it
// waits for while it waits and rolls back.
TEST_F(StreamedInstallFaultsTest, AServerThatStopsSendingOrDripsFailsTheInstallAfterTheStallTime) {
  struct Case {
    const char* name;
    FaultReply::After after;
  };
  for (const Case& c : {Case{"stall", FaultReply::After::kStall}, Case{"drip", FaultReply::After::kDrip}}) {
    SCOPED_TRACE(c.name);
    const Place place = ServedAt(kSilentEntry, true);
    Serve(true,
          [&c, place](size_t, const RecordedRequest& r, const std::string&, int64_t first, std::string& body,
                      FaultReply& reply) {
            if (!Covers(r, place, first, body.size())) return;
            reply.after = c.after;
            reply.dripMs = 1000;
          },
          3000);
    const auto started = std::chrono::steady_clock::now();
    const int code = Install();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(code, 1) << Report();
    // Far below the minutes of attempts and doubled time-outs a silent server held it for.
    EXPECT_LT(seconds, 60.0) << Report();
    EXPECT_NE(Output().find("Waiting for the download server " + server_->Url("").substr(0, server_->Url("").size() - 1) +
                            "..."),
              std::string::npos)
        << Report();
    EXPECT_EQ(Output().find("Install succeeded."), std::string::npos) << Report();
    // The bound that ran out, not what was left of it.
    EXPECT_NE(Messages().find("nothing usable came for 3 s"), std::string::npos) << Report();
    ExpectOneClearError();
    ExpectNothingLeft();
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
}

}  // namespace

namespace {

// A stop while the install waits on a silent server ends the run at once, where it waited for the
// whole stall time-out (two minutes by default) and, before, for minutes of attempts: the exit code
// of a stopped run, and nothing left.
TEST_F(StreamedInstallFaultsTest, AStopEndsARunThatWaitsOnASilentServer) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const Place place = ServedAt(kSilentEntry, true);
    Serve(true,
          [place](size_t, const RecordedRequest& r, const std::string&, int64_t first, std::string& body,
                  FaultReply& reply) {
            if (Covers(r, place, first, body.size())) reply.after = FaultReply::After::kStall;
          },
          0);
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting && !TestSupport::HasEnded(pid); ++i) {
      waiting = Output().find("Waiting for the download server") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waiting) << Report();
    const auto stopped = std::chrono::steady_clock::now();
    kill(pid, signal);
    const int code = TestSupport::WaitForExit(pid, true);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    RecordProperty(signal == SIGINT ? "secondsAfterSIGINT" : "secondsAfterSIGTERM", std::to_string(seconds));
    EXPECT_EQ(code, 2) << Report();
    EXPECT_LT(seconds, 20.0) << Report();
    EXPECT_NE(Output().find("Install stopped."), std::string::npos) << Report();
    ExpectNothingLeft(true);
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
}

// Answers whose bytes the transport check cannot refuse but the archive's checks do: in the transport
// layout a block with its own right digest where another block belongs (the Content-Range is right),
// in the plain layout a flipped byte. Damaged once, the bytes are fetched again and the install is
// right; damaged every time, the install fails after a few tries and rolls back. Where the medium pins
// the archive's chunks the damaged answer is refused before its bytes are kept, which also serves a
// large file installed in ranges; without the pins such a file fails cleanly, since its digests add up
// over ranges already written.
TEST_F(StreamedInstallFaultsTest, DamagedAnswersAreFetchedAgainAndOnlyRightBytesAreInstalled) {
  struct Case {
    const char* name;
    bool transport;
    bool always;
    const char* entry;  // the file whose stored bytes are damaged
    bool pinned = false;
    bool large = false;  // the medium of one large file
    bool fails = false;  // damaged once, and still not installed
  };
  const char* const stored = "Media\\clip03.ogg";
  const char* const compressed = "Data\\Group04\\file0004.bin";
  const char* const large = "Payload\\Large\\large.dat";
  for (const Case& c : {Case{"another block, once", true, false, stored}, Case{"flipped byte, once", false, false, stored},
                        Case{"flipped compressed byte, once", false, false, compressed},
                        Case{"another block, always", true, true, stored},
                        Case{"flipped byte, always", false, true, stored},
                        Case{"flipped compressed byte, always", false, true, compressed},
                        Case{"pinned, flipped compressed byte, once", false, false, compressed, true},
                        Case{"pinned, another block, always", true, true, stored, true},
                        Case{"large file, flipped byte, once", false, false, large, false, true, true},
                        Case{"pinned large file, flipped byte, once", false, false, large, true, true},
                        Case{"pinned large file, flipped byte, always", false, true, large, true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.large) UseLargeMedium();
    ASSERT_GT(EntryMiddle(c.entry), 0u);
    // Where the damaged byte lies on the server: the served file and the offset in it.
    const Place place = ServedAt(c.entry, c.transport);
    const std::string part = place.file;
    const int64_t at = place.at;
    auto damaged = std::make_shared<std::atomic<int>>(0);
    Serve(c.transport,
          [&c, part, at, damaged](size_t, const RecordedRequest& r, const std::string& file, int64_t first,
                                  std::string& body, FaultReply&) {
            if (r.target.substr(r.target.rfind('/') + 1) != part || at < first ||
                at - first >= static_cast<int64_t>(body.size()) || (!c.always && damaged->load() > 0))
              return;
            const size_t in = static_cast<size_t>(at - first);
            if (c.transport) {
              // The next block, whole with its digest, in this block's place.
              if (in + kStoredBlock > body.size() || static_cast<size_t>(at + 2 * kStoredBlock) > file.size()) return;
              body.replace(in, kStoredBlock, file, static_cast<size_t>(at + kStoredBlock), kStoredBlock);
            } else {
              body[in] = static_cast<char>(body[in] ^ 0x5A);
            }
            damaged->fetch_add(1);
          },
          0, c.pinned, 1);  // short pauses: the tries of a chunk damaged every time take no seconds
    const int code = Install();
    EXPECT_GE(damaged->load(), 1) << Report();
    if (c.always || c.fails) {
      EXPECT_EQ(code, 1) << Report();
      // The install says why it failed, in one line: the file, the server and the cause.
      ExpectOneClearError();
      // A few tries, not an endless row of them: a pinned chunk is asked for at most 17 times, with
      // growing pauses (a burst of damaged answers in a row may fall on it).
      EXPECT_LE(RequestsCovering(part, at), c.pinned ? 20u : 12u) << Report();
      ExpectNothingLeft();
    } else {
      EXPECT_EQ(code, 0) << Report();
      EXPECT_GE(RequestsCovering(part, at), 2u) << Report();
      ExpectInstalledRight();
    }
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
}

}  // namespace

namespace {

// A pinned large file whose answers are damaged here and there, each place once (rare damage, as a
// proxy that spoils one answer in many gives): every damaged answer is refused and fetched again,
// however many places there are, and the install is right. A server that damages every answer still
// fails the install after a few requests, not after one per chunk of the file.
TEST_F(StreamedInstallFaultsTest, RareDamageAnywhereInAPinnedLargeFileIsFetchedAgain) {
  UseLargeMedium();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  struct Case {
    const char* name;
    int places;  // damaged once each; 0: every answer damaged
  };
  for (const Case& c : {Case{"six places, once each", 6}, Case{"every answer", 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> places;
    for (int i = 1; i <= c.places; ++i) places.push_back(size * i / (c.places + 1));
    auto done = std::make_shared<std::vector<bool>>(places.size(), false);
    auto damaged = std::make_shared<std::atomic<int>>(0);
    auto mutex = std::make_shared<std::mutex>();
    Serve(false,
          [places, done, damaged, mutex](size_t, const RecordedRequest&, const std::string&, int64_t first,
                                         std::string& body, FaultReply&) {
            if (body.empty()) return;
            if (places.empty()) {
              body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5A);
              damaged->fetch_add(1);
              return;
            }
            std::lock_guard<std::mutex> lock(*mutex);
            for (size_t i = 0; i < places.size(); ++i) {
              const int64_t at = places[i];
              if ((*done)[i] || at < first || at - first >= static_cast<int64_t>(body.size())) continue;
              (*done)[i] = true;
              body[static_cast<size_t>(at - first)] = static_cast<char>(body[static_cast<size_t>(at - first)] ^ 0x5A);
              damaged->fetch_add(1);
            }
          },
          0, true, 1);  // short pauses, as above
    const int code = Install();
    if (c.places > 0) {
      EXPECT_EQ(code, 0) << Report();
      EXPECT_EQ(damaged->load(), c.places) << Report();
      ExpectInstalledRight();
    } else {
      EXPECT_EQ(code, 1) << Report();
      EXPECT_NE(Messages().find("are not the ones the medium gives"), std::string::npos) << Report();
      // Not one request per chunk of the file (2,176 of them): the chunks that failed are asked for
      // again at most 16 times each, and the reader's failure ends the install.
      EXPECT_LE(server_->Requests().size(), 120u) << Report();
      ExpectNothingLeft();
    }
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
}

// A burst of damaged answers in a row (a proxy that spoils everything for a moment): each damaged
// answer of a pinned large file keeps the chunks that match their pins, only the chunks that failed
// are asked for again, after a growing pause, so a burst of 16 answers passes, where 8 in a row failed
// the file (the refused range was asked again at once, both ranges in flight refused four times within
// a few ms) and a flipped byte cost its whole 4 MiB answer.
TEST_F(StreamedInstallFaultsTest, ABurstOfDamagedAnswersToAPinnedLargeFileIsRecovered) {
  UseLargeMedium();
  constexpr int kBurst = 16;
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto damaged = std::make_shared<std::atomic<int>>(0);
  // From the third answer of the archive's bytes on, 16 answers in a row carry a flipped byte.
  Serve(false,
        [answers, damaged](size_t, const RecordedRequest&, const std::string&, int64_t, std::string& body,
                           FaultReply&) {
          if (body.empty()) return;
          const int number = answers->fetch_add(1);
          if (number < 2 || number >= 2 + kBurst) return;
          body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5A);
          damaged->fetch_add(1);
        },
        0, true);
  EXPECT_EQ(Install(), 0) << Report();
  EXPECT_EQ(damaged->load(), kBurst) << Report();
  ExpectInstalledRight();
  // The damaged answers' other chunks were kept: the file came about once (a few ranges twice, as a
  // read and the read-ahead may ask for the same bytes under load), not 4 MiB more per damaged answer.
  int64_t bytes = 0;
  for (const RecordedRequest& r : server_->Requests()) {
    int64_t first = 0, last = 0;
    if (ParseRange(r.Header("Range"), &first, &last)) bytes += last - first + 1;
  }
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  EXPECT_LE(bytes, size + (16 << 20)) << server_->Requests().size() << " requests, " << bytes << " bytes" << Report();
}

}  // namespace

namespace {

// The medium's manifest names a further manifest on a server that sends its answer a byte a second
// (as slow a text as any host may send): start-up gives up after the manifests' stall time-out, where
// it waited for as long as the bytes kept coming, and a stop (SIGTERM) during the wait ends the run at
// once. The same bounds and stop hold for every text fetched whole (the server configuration, the
// version service's answer).
TEST_F(StreamedInstallFaultsTest, AManifestThatDripsNeitherHoldsStartUpNorAStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "SIGTERM" : "the stall time-out");
    if (server_) server_->Stop();
    server_ = std::make_unique<StreamingTest::FaultServer>();
    ASSERT_TRUE(server_->Start([](const RecordedRequest&) {
      FaultReply reply;
      reply.bytes = StreamingTest::HttpResponse(200, std::string(4096, '\n'));
      reply.after = FaultReply::After::kDrip;
      reply.dripMs = 1000;
      return reply;
    }));
    std::ofstream(medium_.folder + "/streamed/Installer.mfil", std::ios::binary)
        << "version=2\r\nserver=s1\r\n\tlocation=" + server_->Url("") +
               "\r\nparameter=stalltimeout\r\n\tvalue=3000\r\nmanifest_partial=slow.mfil";
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    if (stop) {
      for (int i = 0; i < 100 && server_->Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_FALSE(server_->Requests().empty()) << Report();
      kill(pid, SIGTERM);
    }
    const int code = WaitAtMost(pid, 60);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(code, stop ? 2 : 1) << Report();
    EXPECT_LT(seconds, stop ? 5.0 : 20.0) << Report();
    EXPECT_EQ(Output().find("Install succeeded."), std::string::npos) << Report();
    ExpectNothingLeft();
  }
}

}  // namespace

namespace {

// A product whose medium names its version service instead of a manifest: start-up posts the product's
// records there, fetches the server configuration that the answer names and the manifest on the servers
// it lists, and streams the install from them. An answer of the service or a server configuration that
// drips (a byte a second, as slow a text as any host may send) holds no stop: SIGTERM during the wait
// ends the run at once, where it waited for as long as the bytes kept coming. One that fails is told in
// one line that names the server and the cause, and nothing is left.
TEST_F(StreamedInstallFaultsTest, AManifestBuiltFromTheVersionServiceHoldsNoStopAndTellsItsFailure) {
  enum class Fault { kNone, kDrip, kStatus, kReset };
  struct Case {
    const char* name;
    const char* what;  // the answer at fault: "POST" (the service's) or a document's name
    Fault fault;
    int code;           // the run's exit code (2: stopped by SIGTERM)
    const char* cause;  // what the failure line says after the server, or null
  };
  const Case cases[] = {
      {"no fault", "", Fault::kNone, 0, nullptr},
      {"the service's answer drips", "POST", Fault::kDrip, 2, nullptr},
      {"the server configuration drips", "servers.xml", Fault::kDrip, 2, nullptr},
      {"the service answers 503", "POST", Fault::kStatus, 1, "HTTP status 503"},
      {"the server configuration is cut off", "servers.xml", Fault::kReset, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeThroughService([c](size_t, const RecordedRequest& r, const std::string&, int64_t, std::string& body,
                            FaultReply& reply) {
      const std::string name = r.target.substr(r.target.rfind('/') + 1);
      if (c.fault == Fault::kNone || (r.method == "POST" ? std::string("POST") : name) != c.what) return;
      if (c.fault == Fault::kDrip) {
        body += std::string(4096, '\n');
        reply.after = FaultReply::After::kDrip;
        reply.dripMs = 1000;
      } else if (c.fault == Fault::kStatus) {
        reply.bytes = StreamingTest::HttpResponse(503, "busy");
      } else {
        // Half of the answer that its length promises, then a reset.
        reply.bytes = StreamingTest::HttpResponse(200, body);
        reply.bytes.resize(reply.bytes.size() - body.size() / 2);
        reply.after = FaultReply::After::kReset;
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    if (c.fault == Fault::kDrip) {
      // SIGTERM once the dripping answer was asked for.
      const auto asked = [&] {
        for (const RecordedRequest& r : server_->Requests()) {
          if ((r.method == "POST" ? std::string("POST") : r.target.substr(r.target.rfind('/') + 1)) == c.what) return true;
        }
        return false;
      };
      for (int i = 0; i < 300 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(asked()) << Report();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      kill(pid, SIGTERM);
    }
    const int code = WaitAtMost(pid, 60);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(code, c.code) << Report();
    if (c.fault == Fault::kNone) {
      ExpectInstalledRight();
    } else {
      EXPECT_LT(seconds, 20.0) << Report();
      EXPECT_EQ(Output().find("Install succeeded."), std::string::npos) << Report();
      ExpectNothingLeft();
    }
    if (c.code == 1) ExpectOneClearStartUpError(c.what == std::string("POST") ? "version" : c.what, c.cause);
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
}

// A server configuration that drips, without a stop: start-up gives up once less than the text fetches'
// minimum rate came over the fetch's time-out (a minute), and says so in one line that names the
// server, where it waited for as long as the bytes kept coming.
TEST_F(StreamedInstallFaultsTest, AServerConfigurationThatDripsDoesNotHoldStartUp) {
  if (KestruneTest::kUnderSanitizer) GTEST_SKIP() << "a minute of waiting: the normal build shows it";
  ServeThroughService([](size_t, const RecordedRequest& r, const std::string&, int64_t, std::string& body,
                         FaultReply& reply) {
    if (r.target.find("servers.xml") == std::string::npos) return;
    body += std::string(4096, '\n');
    reply.after = FaultReply::After::kDrip;
    reply.dripMs = 1000;
  });
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = Start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitAtMost(pid, 90), 1) << Report();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 75.0) << Report();
  ExpectOneClearStartUpError("servers.xml", "fewer than 4096 bytes a second arrived for 60 s");
  ExpectNothingLeft();
}

}  // namespace

namespace {

// A server whose answers start later than a request's first time-out (10 s without a byte): the
// requests of the first round time out once and are sent again with the doubled time-out, which the
// installer keeps for the server, so a request made after them is sent once, where each request was
// sent twice (half the server's rate).
TEST_F(StreamedInstallFaultsTest, ALongerTimeOutLearnedFromAServerIsKeptForItsLaterRequests) {
  if (KestruneTest::kUnderSanitizer) GTEST_SKIP() << "half a minute of waiting: the normal build shows it";
  constexpr int kHoldMs = 10500;  // past the first time-out, within the doubled one
  UseLargeMedium();  // more requests than one round of them
  struct Held {
    std::mutex mutex;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::map<std::string, double> firstAsked;  // each range held in the first round: when it was asked
    bool resent = false;  // a range of the first round came again after its first time-out
    std::string later;    // the first new range asked after that: held too
  };
  auto held = std::make_shared<Held>();
  Serve(false,
        [held](size_t, const RecordedRequest& r, const std::string&, int64_t, std::string&, FaultReply& reply) {
          const std::string asked = r.target + " " + r.Header("Range");
          const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - held->start).count();
          std::lock_guard<std::mutex> lock(held->mutex);
          const auto found = held->firstAsked.find(asked);
          if (found != held->firstAsked.end()) {
            if (now - found->second > 9.0) held->resent = true;
            reply.holdMs = kHoldMs;
          } else if (!held->resent) {
            held->firstAsked.emplace(asked, now);
            reply.holdMs = kHoldMs;
          } else if (held->later.empty()) {
            held->later = asked;
            reply.holdMs = kHoldMs;
          }
        },
        0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Install(), 0) << Report();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ExpectInstalledRight();
  std::map<std::string, size_t> times;
  for (const RecordedRequest& r : server_->Requests()) ++times[r.target + " " + r.Header("Range")];
  ASSERT_FALSE(held->later.empty()) << "no request followed the first round: " << server_->Requests().size();
  for (const auto& [asked, when] : held->firstAsked) EXPECT_EQ(times[asked], 2u) << asked;
  EXPECT_EQ(times[held->later], 1u) << held->later;
  EXPECT_LT(seconds, 50.0);
}

}  // namespace

namespace {

// The byte ranges a server answered. What a run fetches is counted once however often it was asked:
// on a loaded machine a request that times out is sent again, which is the transport's own business.
class FetchedRanges : public std::enable_shared_from_this<FetchedRanges> {
 public:
  using Recording =
      std::function<void(size_t, const RecordedRequest&, const std::string&, int64_t, std::string&, FaultReply&)>;
  Recording Recorder() {
    // The server holds the recorder, which holds these ranges, for as long as it answers.
    return [self = shared_from_this()](size_t, const RecordedRequest&, const std::string&, int64_t first,
                                       std::string& body, FaultReply&) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->ranges_.emplace_back(first, first + static_cast<int64_t>(body.size()));
      self->total_ += static_cast<int64_t>(body.size());
    };
  }
  int64_t DistinctBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<int64_t, int64_t>> sorted = ranges_;
    std::sort(sorted.begin(), sorted.end());
    int64_t bytes = 0, reached = INT64_MIN;
    for (const auto& [from, to] : sorted) {
      const int64_t start = std::max(from, reached);
      if (to > start) bytes += to - start;
      reached = std::max(reached, to);
    }
    return bytes;
  }
  std::string Told() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(ranges_.size()) + " answers, " + std::to_string(total_) + " bytes in all\n";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
  int64_t total_ = 0;
};

// A streamed install killed (SIGKILL) after 10%, 50% and 99% of a pinned large file came: the next
// start takes up what the killed run fetched, checks each block it keeps against the medium's pins
// (a block whose bytes were lost is fetched again) and fetches only the rest, where it fetched the
// whole file again. Without pins, the same with the digests the killed run recorded of its blocks. The killed run's server stops answering at the mark, so that everything it
// answered had time to reach the local copy before the kill.
TEST_F(StreamedInstallFaultsTest, AKilledStreamedInstallIsTakenUpByTheNextStart) {
  UseLargeMedium();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  const std::string state = root_ + "/home/state/Kestrune Installer";
  struct Case {
    int percent;
    bool pinned;  // else the blocks are checked against the digests the killed run recorded
  };
  for (const Case& c : {Case{10, true}, Case{50, true}, Case{99, true}, Case{50, false}}) {
    const int percent = c.percent;
    SCOPED_TRACE(std::to_string(percent) + (c.pinned ? "%, pinned" : "%, without pins"));
    auto served = std::make_shared<std::atomic<int64_t>>(0);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    auto mutex = std::make_shared<std::mutex>();
    // The answer that holds the file's end is held back (the run must not finish), and a read-ahead
    // request is 4 MiB: the mark lies at most that far before it.
    const int64_t mark = std::min<int64_t>(size * percent / 100, size - (6 << 20));
    Serve(false,
          [served, stalled, mark, mutex](size_t, const RecordedRequest&, const std::string& file, int64_t first,
                                         std::string& body, FaultReply& reply) {
            // Answers up to the mark, never the file's end: the run cannot finish.
            std::lock_guard<std::mutex> lock(*mutex);
            if (first + static_cast<int64_t>(body.size()) >= static_cast<int64_t>(file.size())) {
              reply.after = FaultReply::After::kStall;
              return;
            }
            if (stalled->load() || served->load() >= mark) {
              stalled->store(true);
              reply.after = FaultReply::After::kStall;
              return;
            }
            served->fetch_add(static_cast<int64_t>(body.size()));
          },
          0, c.pinned);
    ASSERT_TRUE(KillOnceServed(*served, mark)) << Report();
    const int64_t before = served->load();

    // A block of the kept copy whose bytes never reached the disk (a few bytes of the first block).
    const int64_t lost = 0;
    if (percent == 50) {
      for (const auto& item : std::filesystem::recursive_directory_iterator(state)) {
        if (item.path().filename() != medium_.archive) continue;
        std::fstream copy(item.path(), std::ios::in | std::ios::out | std::ios::binary);
        copy.seekp(lost);
        copy.write("\x01\x02\x03\x04", 4);
      }
    }

    auto again = std::make_shared<FetchedRanges>();
    Serve(false, again->Recorder(), 0, c.pinned);
    EXPECT_EQ(Install(), 0) << Report();
    ExpectInstalledRight();
    // The rest, and little more: a request cut by the kill, the lost block.
    EXPECT_LE(again->DistinctBytes(), size - before + (2 << 20)) << again->Told() << Report();
    if (percent == 50) {
      EXPECT_GE(RequestsCovering(medium_.archive, lost), 1u) << Report();
    }
    // The run that ended leaves no local copy behind.
    std::error_code ignored;
    EXPECT_TRUE(!std::filesystem::exists(state) || std::filesystem::is_empty(state)) << Report();
    std::filesystem::remove_all(Game(), ignored);
  }
}

}  // namespace

namespace {

// A streamed install stopped (SIGTERM, as Ctrl-C and the window's Stop) at half of a pinned large
// file: the install folder is left as it was, but what was downloaded stays in the medium's streamed
// data folder, which the run says in one line with how to remove it; the next start checks it and
// fetches only the rest, where it fetched the whole file again, and a finished install removes it.
TEST_F(StreamedInstallFaultsTest, AStoppedStreamedInstallKeepsItsDownloadForTheNextStart) {
  UseLargeMedium();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  const std::string state = root_ + "/home/state/Kestrune Installer";
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  const int64_t mark = size / 2;
  // The run waits on the server when it is stopped.
  Serve(false, AnswerUpTo(served, mark), 0, true);
  ASSERT_TRUE(KillOnceServed(*served, mark, SIGTERM)) << Report();
  const int64_t before = served->load();
  EXPECT_EQ(stoppedExit_, 2) << Report();
  EXPECT_NE(Output().find("Install stopped."), std::string::npos) << Report();
  // The install folder as it was, the download kept, and the line that says where.
  EXPECT_FALSE(std::filesystem::exists(Game() + "/Payload"));
  const std::string copy = InState(medium_.archive);
  ASSERT_FALSE(copy.empty()) << Report();
  const std::string folder = std::filesystem::path(copy).parent_path().string();
  EXPECT_NE(Messages().find("is kept in \"" + folder + "\" for the next start of this install"), std::string::npos)
      << Report();
  EXPECT_NE(Messages().find("delete that folder to remove it"), std::string::npos) << Report();

  auto again = std::make_shared<FetchedRanges>();
  Serve(false, again->Recorder(), 0, true);
  EXPECT_EQ(Install(), 0) << Report();
  ExpectInstalledRight();
  EXPECT_LE(again->DistinctBytes(), size - before + (2 << 20)) << again->Told() << Report();
  // The install that finished leaves no download behind.
  EXPECT_TRUE(!std::filesystem::exists(state) || std::filesystem::is_empty(state)) << Report();
}

}  // namespace

namespace {

// A streamed install killed (SIGKILL) at half of a pinned large file while the answers still flow (no
// pause for them to reach the copy): the next start fetches at most the rest, the answers that were in
// flight (two downloads of 4 MiB, counted by the server before it sent them) and the commits of
// downloads that had come but were not yet written (measured: 8-13 MiB in all), well within one
// read-ahead window (64 MiB), not what came in the last second again.
TEST_F(StreamedInstallFaultsTest, AStreamedInstallKilledWhileItDownloadsResumesWithTheRest) {
  UseLargeMedium();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  // Each answer is held a little, so that the download is under way when the kill comes.
  Serve(false,
        [served](size_t, const RecordedRequest&, const std::string&, int64_t, std::string& body, FaultReply& reply) {
          reply.holdMs = 100;
          served->fetch_add(static_cast<int64_t>(body.size()));
        },
        0, true);
  const pid_t pid = Start();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && served->load() < size / 2 && !TestSupport::HasEnded(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t before = served->load();
  kill(pid, SIGKILL);
  TestSupport::WaitForExit(pid, true);
  ASSERT_GE(before, size / 2) << Report();
  auto again = std::make_shared<FetchedRanges>();
  Serve(false, again->Recorder(), 0, true);
  EXPECT_EQ(Install(), 0) << Report();
  ExpectInstalledRight();
  EXPECT_LE(again->DistinctBytes(), size - before + (16 << 20)) << again->Told() << Report();
}

}  // namespace

namespace {

// The archive's header damaged in every answer of the plain layout (no transport digest catches it,
// no pin): the open fetches it again a few times, then the install fails in one line that names the
// archive, the server and the cause, where it said "Error 2 while opening ..." with neither.
TEST_F(StreamedInstallFaultsTest, DamageInTheArchivesHeaderIsToldInOneLine) {
  Serve(false,
        [](size_t, const RecordedRequest&, const std::string&, int64_t first, std::string& body, FaultReply&) {
          for (int64_t at = 0; at < 32; ++at)
            if (at >= first && at - first < static_cast<int64_t>(body.size()))
              body[static_cast<size_t>(at - first)] = static_cast<char>(body[static_cast<size_t>(at - first)] ^ 0x5A);
        },
        0);
  EXPECT_EQ(Install(), 1) << Report();
  ExpectOneClearError();
  EXPECT_NE(Messages().find("its header or tables did not pass the archive's checks"), std::string::npos) << Report();
  ExpectNothingLeft();
}

}  // namespace

namespace {

// What a streamed install says about its server, in a person's words, case by case: the file, the
// server and the cause, never a method name, a duration in milliseconds or a line about the internals
// of a run that succeeded.
TEST_F(StreamedInstallFaultsTest, WhatAStreamedInstallSaysNamesTheFileTheServerAndTheCause) {
  // The archive's hash table damaged in the first answer that holds it: fetched again, the install
  // succeeds, and the standard error says nothing of a table it could not read.
  {
    SCOPED_TRACE("the hash table damaged once");
    const std::string archive = ReadText(medium_.plain + medium_.archive);
    uint32_t table = 0;
    memcpy(&table, archive.data() + 16, sizeof table);  // the header's hash table position
    auto damaged = std::make_shared<std::atomic<int>>(0);
    Serve(false,
          [table, damaged](size_t, const RecordedRequest&, const std::string&, int64_t first, std::string& body,
                           FaultReply&) {
            const int64_t at = table;
            if (damaged->load() > 0 || at < first || at - first + 64 > static_cast<int64_t>(body.size())) return;
            for (size_t i = 0; i < 64; ++i) body[static_cast<size_t>(at - first) + i] ^= 0x5A;
            damaged->fetch_add(1);
          },
          0);
    EXPECT_EQ(Install(), 0) << Report();
    EXPECT_EQ(damaged->load(), 1);
    ExpectInstalledRight();
    EXPECT_EQ(ReadText(root_ + "/run.err").find("Unable to read"), std::string::npos) << Report();
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
  // The archive's last block entries damaged (flags that say "deleted" among bits the format does not
  // define): once, they are fetched again and the install succeeds; every time, the install fails in
  // one line that names the archive, the server and the cause, where it ended with a bare
  // "Error 2 while opening "Update\part001.bin" in the archive "<any>"".
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always ? "the last block entries damaged every time" : "the last block entries damaged once");
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
    auto damaged = std::make_shared<std::atomic<int>>(0);
    Serve(false,
          [size, always, damaged](size_t, const RecordedRequest&, const std::string&, int64_t first, std::string& body,
                                  FaultReply&) {
            const int64_t at = size - 100;
            if ((!always && damaged->load() > 0) || at < first || at - first >= static_cast<int64_t>(body.size())) return;
            for (size_t i = static_cast<size_t>(at - first); i < body.size(); ++i) body[i] ^= 0x5A;
            damaged->fetch_add(1);
          },
          0);
    if (always) {
      EXPECT_EQ(Install(), 1) << Report();
      ExpectOneClearError();
      EXPECT_EQ(Messages().find("<any>"), std::string::npos) << Report();
      ExpectNothingLeft();
    } else {
      EXPECT_EQ(Install(), 0) << Report();
      ExpectInstalledRight();
    }
    std::error_code ignored;
    std::filesystem::remove_all(Game(), ignored);
  }
  // A large file without pins whose install was killed at half, and which the server has replaced
  // (other bytes in its second half) before the next start: the next start keeps the blocks the killed
  // run fetched, the file's checks refuse the mix, and the failure says the file may have changed on
  // the server, where it said "damaged on the way".
  {
    SCOPED_TRACE("the file replaced on the server after a kill");
    UseLargeMedium();
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
    auto served = std::make_shared<std::atomic<int64_t>>(0);
    Serve(false, AnswerUpTo(served, size / 2), 0);
    ASSERT_TRUE(KillOnceServed(*served, size / 2)) << Report();
    const int64_t changed = size * 3 / 4;
    Serve(false,
          [changed](size_t, const RecordedRequest&, const std::string&, int64_t first, std::string& body, FaultReply&) {
            if (changed >= first && changed - first < static_cast<int64_t>(body.size()))
              body[static_cast<size_t>(changed - first)] ^= 0x5A;
          },
          0);
    EXPECT_EQ(Install(), 1) << Report();
    ExpectOneClearError();
    EXPECT_NE(Messages().find("may have changed since an earlier run fetched part of it"), std::string::npos)
        << Report();
    ExpectNothingLeft();
  }
}

}  // namespace

namespace {

// A streamed install's local copy (kept for a later pass and for the next start after a kill or a
// stop) stays in the page cache and goes with the run's end before the system writes it back: the
// disk gets the installed file alone, where the copy written to the device as it came had it write
// twice what it installs. What a process had the disk write, from /proc: the bytes it dirtied or sent
// down, less the dirty bytes dropped unwritten with a deleted file.
TEST_F(StreamedInstallFaultsTest, AFinishedStreamedInstallsLocalCopyCostsTheDiskNothing) {
  UseLargeMedium();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(medium_.plain + medium_.archive));
  if (StreamingTest::InMemoryFileSystem(root_)) GTEST_SKIP() << "a file system in memory writes to no disk";
  // A sanitizer build's run lasts long enough on a loaded machine for the system to write the copy's
  // pages back in its own time (its dirty-page expiry), which the count below cannot tell apart.
  if (KestruneTest::kUnderSanitizer) GTEST_SKIP() << "a run longer than the dirty-page expiry: the normal build shows it";
  Serve(false, nullptr, 0, true);
  const pid_t pid = Start();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 12000 && !TestSupport::HasEnded(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The ended run's counts, read before it is reaped.
  std::map<std::string, int64_t> io;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) in >> io[key];
  EXPECT_EQ(TestSupport::WaitForExit(pid, true), 0) << Report();
  ExpectInstalledRight();
  ASSERT_TRUE(io.count("write_bytes:") && io.count("cancelled_write_bytes:")) << "no counts in /proc/" << pid << "/io";
  const int64_t written = io["write_bytes:"] - io["cancelled_write_bytes:"];
  EXPECT_GE(written, size / 2);  // the installed file, at least
  EXPECT_LT(written, size + size / 2) << written << " bytes written to the disk for " << size << " installed";
}

}  // namespace


// create_streaming_manifest: its attributes and validation, the text posted for and written once per
// process, the file written over a longer one and over a failing disk, and start-up making
// "Installer.mfil" for a product with "VRAX" and streaming from it. The version service and the
// configuration host are a scripted loopback server (replies in the version service's format); the
// streamed files and the partial manifest come from nginx.
#include <gtest/gtest.h>
#include <pwd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Engine/BootstrapData.h"
#include "Engine/InstallerData.h"
#include "Engine/StreamedDataFolder.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/File.h"
#include "OperationRunSupport.h"
#include "Operations/CreateStreamingManifestOperation.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;
using StreamingTest::FaultReply;
using StreamingTest::FaultServer;
using StreamingTest::HttpResponse;
using StreamingTest::RecordedRequest;

// The configuration that StartServices serves by default: one server, s1, for the product LoF.
// ExpectedText repeats its id and url, so the two must change together.
constexpr const char* kDocument =
    "<servers><version product=\"LoF\"><server id=\"s1\" url=\"http://one.example/\"/></version></servers>";

// Returns the bytes unchanged, so a comparison covers the exact "\r\n" line ends. A file that does
// not open gives an empty string, which looks the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The manifest text is kept for the whole process, as are the product data, so each test starts
// and ends by dropping them. One FaultServer plays both services: a POST is answered with a record
// that names the configuration, and a GET with the configuration itself. CreateStreamingManifest
// turns the two answers into the text that ExpectedText spells out.
class CreateStreamingManifestTest : public OperationRunTest::RunFixture {
 protected:
  // The base fixture is set up first, then the shared state is cleared. A text left by an earlier
  // test would be handed out without a request, and the tests that count or read requests would
  // fail.
  void SetUp() override {
    RunFixture::SetUp();
    CreateStreamingManifest::ResetTextForTesting();
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
  }
  // The server stops before anything else is torn down, because its handler holds a pointer to
  // this fixture. The base class goes last, in the reverse order of SetUp.
  void TearDown() override {
    server_.Stop();
    CreateStreamingManifest::ResetTextForTesting();
    GetInstallerProductData().Clear();
    RunFixture::TearDown();
  }

  // The version service (POST /version) naming the configuration (GET /cfg.xml) on the same server.
  void StartServices(const std::string& document = kDocument) {
    // The handler runs after this function has returned, so it holds its own copy of the document;
    // a reference would dangle.
    ASSERT_TRUE(server_.Start([this, document](const RecordedRequest& request) {
      // Requests are told apart by method alone. The path is not looked at, so anything but a POST
      // gets the configuration document.
      if (request.method == "POST") {
        // Four fields separated by semicolons: the configuration's URL, a filler, the partial
        // manifest's hash and a tag. The last two come back in the manifest as
        // "lof-tag-<hash>.mfil".
        const std::string text = server_.Url("cfg.xml") + ";x;0123456789abcdef0123456789abcdef;tag";
        return FaultReply{HttpResponse(200, "<r><record program=\"LoF\" component=\"enUS\">" + text + "</record></r>")};
      }
      return FaultReply{HttpResponse(200, document)};
    }));
    // VRAX holds the version service's address, taken from the running server. ProductLocaleCode
    // is the same "enUS" as the component in the scripted record.
    GetInstallerProductData().Define("VRAX", server_.Url("version"));
    GetInstallerProductData().Define("ProductLocaleCode", "enUS");
  }
  // The comparison yields 0 or 1, so the sum is the number of recorded requests with this method,
  // whatever their path or reply.
  size_t Count(const char* method) const {
    size_t n = 0;
    for (const RecordedRequest& r : server_.Requests()) n += r.method == method;
    return n;
  }
  // The text for the default replies: server and location come from kDocument, while the partial
  // manifest's name joins the tag and the hash of the POST reply. There is no line end after the
  // last line.
  static std::string ExpectedText() {
    return "version=2\r\nserver=s1\r\n\tlocation=http://one.example/\r\n"
           "manifest_partial=lof-tag-0123456789abcdef0123456789abcdef.mfil";
  }

  InstallerStatus StartFromService(const StreamingTest::NginxServer& nginx, const std::string& data, std::string* md5);

  // It is declared in the fixture rather than in each test so that TearDown can stop it even when
  // a test ends early at a failed ASSERT.
  FaultServer server_;
};

// Validate needs a path and a defined VRAX. Nothing is started for the address in these cases, and
// the last one must still pass, so validation may not depend on the service answering.
TEST_F(CreateStreamingManifestTest, Validation) {
  struct Case {
    const char* label;
    std::vector<const char*> attributes;
    bool vrax;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"no path", {}, true, 3, "Streaming manifest path for \"\" not specified."},
      {"no VRAX in the product data", {"path", "Installer.mfil"}, false, 3, "(CreateStreamingManifest::Execute)"},
      {"a path and VRAX", {"path", "Installer.mfil"}, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the VRAX of the first case would still be defined in the second, which expects
    // it to be absent.
    GetInstallerProductData().Clear();
    if (c.vrax) GetInstallerProductData().Define("VRAX", "http://127.0.0.1:1/version");
    Made made;
    MakeOperation(made, "create_streaming_manifest", c.attributes);
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = made.op->Validate();
    EXPECT_EQ(status.code, c.code);
    // Searching for an empty string succeeds at position 0, so the passing case puts no condition
    // on the message.
    EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
    // The estimates are fixed figures, 2048 bytes and a weight of 32768, that have to be available
    // before there is any text to measure.
    if (c.code == 0) {
      EXPECT_EQ(made.op->CalculateDiskSpaceAndInstallDuration().code, 0);
      EXPECT_EQ(made.op->diskSize, 2048u);
      EXPECT_EQ(made.op->weight, 32768.0f);
    }
  }
}

// An unknown name or a bad value gives code 3 but does not stop the parsing: with "bogus" in the
// middle, the "optional" after it is still read, and the path after a bad "conflict" is still set.
TEST_F(CreateStreamingManifestTest, AttributesAndUnknownNames) {
  struct Case {
    std::vector<const char*> attributes;
    int code;
    const char* path;
    bool optional;
  };
  // For "optional", "0" and the empty string count as false, while "1" and also "7" count as true.
  // Left out, as in the last row, it is false.
  const Case cases[] = {
      {{"path", "a.mfil", "optional", "1"}, 0, "a.mfil", true},
      {{"path", "a.mfil", "optional", "0"}, 0, "a.mfil", false},
      {{"path", "a.mfil", "optional", ""}, 0, "a.mfil", false},
      {{"path", "a.mfil", "bogus", "1", "optional", "7"}, 3, "a.mfil", true},
      {{"conflict", "sideways", "path", "b.mfil"}, 3, "b.mfil", false},
  };
  for (const Case& c : cases) {
    Made made;
    MakeOperation(made, "create_streaming_manifest", c.attributes);
    const InstallerStatus status = made.status;
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(status.code, c.code) << status.message;
    // The cast also checks that the tag name produced this operation type. The ASSERT after it
    // keeps a null pointer from being read below.
    auto* op = dynamic_cast<CreateStreamingManifest*>(made.op);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->path, c.path);
    EXPECT_EQ(op->optional, c.optional);
  }
  // The table checks only codes, so this pins the whole message for an unknown name.
  Made made;
  MakeOperation(made, "create_streaming_manifest", {"path", "a", "bogus", "1"});
  EXPECT_EQ(made.status.message, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)");
}

// The same refused path is checked three times, and only "optional" differs. With "1" the code
// drops from 3 to 0, but the message stays, so the reason is not lost.
TEST_F(CreateStreamingManifestTest, OptionalTurnsAConflictErrorIntoSuccessWithItsMessage) {
  struct Case {
    const char* optional;
    int code;
  };
  const Case cases[] = {{"1", 0}, {"0", 3}, {"", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.optional);
    // The conflict manager is one shared object, so it is reset to keep one case's check from
    // affecting the next.
    ConflictManager::Get().Reset();
    GetInstallerState().targetPath = Folder("Install");
    // A path that climbs out of the target folder is refused by the conflict check.
    Made made;
    MakeOperation(made, "create_streaming_manifest", {"path", "..\\Outside.mfil", "optional", c.optional});
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = made.op->ConflictCheck();
    EXPECT_EQ(status.code, c.code);
    EXPECT_FALSE(status.message.empty());
    // A status turned into success must not still ask for an action.
    if (c.code == 0) {
      EXPECT_EQ(status.action.code, kActionNone);
    }
  }
}

// Both operations run in one install. The first needs the POST and the GET; the second has to
// reuse the kept text, so each count stays at 1 while both files are written in full.
TEST_F(CreateStreamingManifestTest, TwoOperationsPostOnceAndWriteEqualFiles) {
  StartServices();
  GetInstallerState().installPath = Folder("Install");
  std::filesystem::create_directories(Path("Install"));
  const InstallerStatus loaded = Load(
      "<install><target location=\"user\">"
      "<create_streaming_manifest path=\"Installer.mfil\"/>"
      "<create_streaming_manifest path=\"Copy.mfil\"/>"
      "</target></install>");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.front().message);
  EXPECT_EQ(Count("POST"), 1u);
  EXPECT_EQ(Count("GET"), 1u);
  EXPECT_EQ(ReadAll(Path("Install/Installer.mfil")), ExpectedText());
  EXPECT_EQ(ReadAll(Path("Install/Copy.mfil")), ExpectedText());
  // Two files must account for at least 8192 bytes, 4096 each, which is more than the 2048 that
  // each operation gives as its estimate.
  EXPECT_GE(GetInstallerState().consumedDiskSpace, 2u * 4096u);
}

// Four threads ask for the text at about the same time. Whichever comes first, a single POST may
// go out and all four must get the complete text, so the others have to wait for it or reuse it.
TEST_F(CreateStreamingManifestTest, CallsThatMeetPostOnceAndGetTheSameText) {
  StartServices();
  std::string texts[4];
  // Starting at -1 makes a slot that no thread filled differ from the success code 0.
  int codes[4] = {-1, -1, -1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slots, so the arrays need no lock. The index is captured by
    // value because the loop goes on changing it.
    threads.emplace_back([&texts, &codes, i] { codes[i] = CreateStreamingManifest::Execute(texts[i]).code; });
  }
  // All threads are joined before the slots are read; reading earlier would be a data race.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(texts[i], ExpectedText());
  }
  EXPECT_EQ(Count("POST"), 1u);
}

// The version in the request comes from VRAXVersionCode, and "1" is sent when the product data
// does not define it.
TEST_F(CreateStreamingManifestTest, VersionSentToTheService) {
  struct Case {
    const char* versionCode;  // null: the product data has no "VRAXVersionCode"
    const char* sent;
  };
  const Case cases[] = {{nullptr, "version=\"1\""}, {"3.4.0.77", "version=\"3.4.0.77\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Stops the server, then destroys it and builds a new one in the same storage, because the
    // member itself lives as long as the fixture. The new object has recorded nothing, so
    // requests.front() below is this case's POST and not the previous one's.
    server_.Stop();
    server_.~FaultServer();
    new (&server_) FaultServer();
    // Otherwise the second case would be given the text kept from the first, and no POST with the
    // new version would be sent.
    CreateStreamingManifest::ResetTextForTesting();
    GetInstallerProductData().Clear();
    StartServices();
    if (c.versionCode != nullptr) GetInstallerProductData().Define("VRAXVersionCode", c.versionCode);
    std::string text;
    ASSERT_EQ(CreateStreamingManifest::Execute(text).code, 0);
    EXPECT_EQ(text, ExpectedText());
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    const std::string& body = requests.front().body;
    // One POST body asks for two records, LoF with the locale and Velm with "Win", and both must
    // carry the same version.
    EXPECT_NE(body.find("program=\"LoF\" component=\"enUS\" " + std::string(c.sent)), std::string::npos) << body;
    EXPECT_NE(body.find("program=\"Velm\" component=\"Win\" " + std::string(c.sent)), std::string::npos) << body;
  }
}

// A failure has to leave the caller's string untouched and must not be kept the way a good text
// is, so that a later call can still succeed.
TEST_F(CreateStreamingManifestTest, AFailedPostWritesNothingAndIsTriedAgain) {
  ASSERT_TRUE(server_.Start([](const RecordedRequest&) { return FaultReply{HttpResponse(500, "")}; }));
  GetInstallerProductData().Define("VRAX", server_.Url("version"));
  GetInstallerProductData().Define("ProductLocaleCode", "enUS");
  // A recognisable value, so that a call which clears or overwrites the string before failing is
  // noticed.
  std::string text = "kept";
  const InstallerStatus status = CreateStreamingManifest::Execute(text);
  EXPECT_EQ(status.code, 3);
  // The service, its server and the cause in a person's words, and no method name after them.
  EXPECT_NE(status.message.find("The version service " + server_.Url("version") + " failed: HTTP status 500."),
            std::string::npos)
      << status.message;
  EXPECT_EQ(status.message.find("CreateStreamingManifest::Execute"), std::string::npos) << status.message;
  EXPECT_EQ(status.action.code, kActionNone);
  EXPECT_EQ(text, "kept");
  // Only growth is compared, not an exact number, so the test holds however many requests one
  // failing call makes. A remembered failure would return 3 without adding any.
  const size_t first = server_.Requests().size();
  EXPECT_EQ(CreateStreamingManifest::Execute(text).code, 3);
  EXPECT_GT(server_.Requests().size(), first);
}

// The same kind of failure seen through a whole install: the run fails, the service's error
// reaches the error list, and no manifest is left in the install folder.
TEST_F(CreateStreamingManifestTest, AFailedPostFailsTheInstallAndLeavesNoFile) {
  ASSERT_TRUE(server_.Start([](const RecordedRequest&) { return FaultReply{HttpResponse(503, "")}; }));
  GetInstallerProductData().Define("VRAX", server_.Url("version"));
  GetInstallerState().installPath = Folder("Install");
  std::filesystem::create_directories(Path("Install"));
  ASSERT_EQ(Load("<install><target location=\"user\"><create_streaming_manifest path=\"Installer.mfil\"/>"
                 "</target></install>")
                .code,
            0);
  InstallerStatusList errors;
  EXPECT_FALSE(RunAll(errors));
  // The list may hold other errors as well, in any order, so every entry is searched for the
  // service's message.
  bool named = false;
  for (const InstallerStatus& e : errors) named |= e.message.find("The version service " + server_.Url("version") + " failed: HTTP status 503.") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_FALSE(std::filesystem::exists(Path("Install/Installer.mfil")));
}

// Start-up builds the manifest before it streams, so a service that answers 500 must end it with
// that error, no manifest in the data folder and streaming not initialized.
TEST_F(CreateStreamingManifestTest, StartupWithAnUnreachableServiceFailsAndWritesNothing) {
  ASSERT_TRUE(server_.Start([](const RecordedRequest&) { return FaultReply{HttpResponse(500, "")}; }));
  GetInstallerProductData().Define("VRAX", server_.Url("version"));
  std::filesystem::create_directories(Path("source"));
  std::filesystem::create_directories(Path("data"));
  InstallerMain::SetSourcePath(Folder("source").c_str());
  SetTemporaryDataFolderForTesting(Folder("data"));
  SetStreamedDataFolderForTesting("");  // the copies in the temporary data folder
  const InstallerStatus status = InstallerMain::StartStreaming();
  EXPECT_EQ(status.code, 3);
  EXPECT_NE(status.message.find("The version service " + server_.Url("version") + " failed: HTTP status 500."),
            std::string::npos)
      << status.message;
  EXPECT_EQ(status.message.find("CreateStreamingManifest::Execute"), std::string::npos) << status.message;
  EXPECT_FALSE(std::filesystem::exists(Path("data/Installer.mfil")));
  EXPECT_FALSE(Kestrune::Streaming::IsStreamingInitialized());
  // Takes back the folder set above, so that it does not outlast this test.
  SetTemporaryDataFolderForTesting("");
}

// Writing 13 bytes over 5000 must leave a file of 13. If the old length were kept, 4987 bytes of
// "x" would follow the text.
TEST_F(CreateStreamingManifestTest, AWriteOverALongerFileLeavesExactlyTheText) {
  WriteFile("Installer.mfil", std::string(5000, 'x'));
  const InstallerStatus status = CreateStreamingManifest::WriteManifestFile(Path("Installer.mfil"), "version=2\r\nab", false);
  EXPECT_EQ(status.code, 0) << status.message;
  EXPECT_EQ(ReadAll(Path("Installer.mfil")), "version=2\r\nab");

  // With the create flag a missing file is made; without it a missing file is an error.
  EXPECT_EQ(CreateStreamingManifest::WriteManifestFile(Path("New.mfil"), "t", true).code, 0);
  EXPECT_EQ(ReadAll(Path("New.mfil")), "t");
  EXPECT_EQ(CreateStreamingManifest::WriteManifestFile(Path("Missing.mfil"), "t", false).code, 3);
}

// The limit is set in a forked child because a process cannot simply raise a lowered hard limit
// again, and the test process still has files to write.
TEST_F(CreateStreamingManifestTest, AWriteBeyondTheFileSizeLimitFails) {
  // In a child whose files may not grow past 16 bytes: the write fails and says so.
  const std::string path = Path("Limited.mfil");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    // 200 bytes against a limit of 16: the file can be created, but the text cannot be written in
    // full.
    const InstallerStatus status = CreateStreamingManifest::WriteManifestFile(path, std::string(200, 'm'), true);
    // The child reports through its exit code, 0 when the write failed as expected. _exit skips
    // the exit handlers and buffered output copied from the parent, so nothing runs or prints
    // twice.
    _exit(status.code >= StatusError ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the failed write was reported as success";
}

// Start-up with the version service naming the configuration, whose server (nginx) holds the partial
// manifest and the streamed file: the status of StartStreaming, the partial manifest's MD5 in *md5.
InstallerStatus CreateStreamingManifestTest::StartFromService(const StreamingTest::NginxServer& nginx,
                                                               const std::string& data, std::string* md5Out) {
  nginx.Put("files/game.dat", data);
  // The partial manifest maps Data/game.dat to files/game.dat on nginx, with its size. Its hash is
  // taken from the finished text, and the same value goes into the file name and the version
  // service's reply, which ties the two together.
  const std::string partial = StreamingTest::VersionTwoManifest(
      nginx.Url(""), "files/", {{"Data/game.dat", "game.dat", static_cast<int64_t>(data.size()), ""}});
  const std::string md5 = StreamingTest::HexMD5(partial);
  nginx.Put("lof-tag-" + md5 + ".mfil", partial);

  // The configuration names nginx as the server, so the scripted server only answers the two
  // lookups and the files come from elsewhere.
  const std::string document =
      "<servers><version product=\"LoF\"><server id=\"s1\" url=\"" + nginx.Url("") + "\"/></version></servers>";
  const bool started = server_.Start([this, document, md5](const RecordedRequest& request) {
    if (request.method == "POST") {
      const std::string text = server_.Url("cfg.xml") + ";x;" + md5 + ";tag";
      return FaultReply{HttpResponse(200, "<r><record program=\"LoF\" component=\"enUS\">" + text + "</record></r>")};
    }
    return FaultReply{HttpResponse(200, document)};
  });
  // ASSERT macros need a function that returns void, so a failed start is passed back as an error
  // status for the caller to check.
  if (!started) return InstallerStatus(StatusError, "the fault server did not start", InstallerStatus::Action());
  GetInstallerProductData().Define("VRAX", server_.Url("version"));
  GetInstallerProductData().Define("ProductLocaleCode", "enUS");

  // The folders must exist and be set before StartStreaming, which finds its source and data
  // folders through them.
  std::filesystem::create_directories(Path("source"));
  std::filesystem::create_directories(Path("data"));
  InstallerMain::SetSourcePath(Folder("source").c_str());
  SetTemporaryDataFolderForTesting(Folder("data"));
  SetStreamedDataFolderForTesting("");  // the copies in the temporary data folder
  *md5Out = md5;
  // The hash has been handed out by now, so the caller has it even when start-up fails.
  return InstallerMain::StartStreaming();
}

// The whole path at once: both lookups, the manifest written to the data folder, and a file read
// that has to be served by streaming.
TEST_F(CreateStreamingManifestTest, StartupWritesTheManifestAndStreamsFromIt) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  // 40003 bytes with a distinct ending, so content that is cut short or shifted does not compare
  // equal.
  const std::string data = std::string(40000, 'd') + "end";
  std::string md5;
  const InstallerStatus status = StartFromService(nginx, data, &md5);
  EXPECT_EQ(status.code, 0) << status.message;
  // The manifest belongs in the temporary data folder; the source folder must stay untouched.
  EXPECT_FALSE(std::filesystem::exists(Path("source/Installer.mfil")));
  EXPECT_EQ(ReadAll(Path("data/Installer.mfil")),
            "version=2\r\nserver=s1\r\n\tlocation=" + nginx.Url("") + "\r\nmanifest_partial=lof-tag-" + md5 + ".mfil");
  EXPECT_TRUE(Kestrune::Streaming::IsStreamingInitialized());
  // The streamed file reads through the file layer, fetched from nginx.
  Kestrune::File::PosixFile* file = nullptr;
  // The test never writes this file itself; only nginx was given its content.
  if (Kestrune::File::Open(Path("data/Data/game.dat").c_str(), Kestrune::File::kOpenRead, &file)) {
    std::string read(data.size(), '\0');
    // Goes in as the number of bytes wanted and comes back as the number read, so a short read
    // shows up in the count.
    uint32_t count = static_cast<uint32_t>(read.size());
    EXPECT_TRUE(Kestrune::File::ReadAt(file, read.data(), 0, &count, 0));
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(read == data) << "the streamed bytes differ from the server's";
    Kestrune::File::Close(file);
  } else {
    ADD_FAILURE() << "the streamed file does not open";
  }
  // Streaming is state of the process. Left running, it would break the tests that expect
  // IsStreamingInitialized to be false.
  Kestrune::Streaming::ShutdownStreaming();
  SetTemporaryDataFolderForTesting("");
}

// A manifest built from the service's answers pins nothing: a root run takes its files only from
// servers it trusts without pins, and a loopback server that another user runs is none of them.
TEST_F(CreateStreamingManifestTest, ARootRunRefusesTheBuiltManifestsFilesFromAnotherUsersServer) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  StreamingTest::NginxServer nginx;
  std::string error;
  // The last argument is the user nginx runs as, here one other than the root user of this
  // process.
  if (!nginx.Start(false, &error, getpwnam("nobody")->pw_uid)) GTEST_SKIP() << error;
  std::string md5;
  const InstallerStatus status = StartFromService(nginx, "data", &md5);
  EXPECT_EQ(status.code, StatusError) << status.message;
  EXPECT_NE(status.message.find("Data/game.dat"), std::string::npos) << status.message;
  // The error alone could also come after a download. The empty search in nginx's range log shows
  // that the file was not requested.
  EXPECT_EQ(nginx.RangeLog().find("game.dat"), std::string::npos) << nginx.RangeLog();
  Kestrune::Streaming::ShutdownStreaming();
  SetTemporaryDataFolderForTesting("");
}

// SetUp cleared the product data, so VRAX is undefined. That is an ordinary product without
// streaming: start-up succeeds and simply leaves streaming off.
TEST_F(CreateStreamingManifestTest, StartupWithoutVRAXStartsNoStreaming) {
  std::filesystem::create_directories(Path("source"));
  InstallerMain::SetSourcePath(Folder("source").c_str());
  const InstallerStatus status = InstallerMain::StartStreaming();
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(Kestrune::Streaming::IsStreamingInitialized());
}

}  // namespace

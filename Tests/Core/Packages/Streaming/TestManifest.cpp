// The manifest model: schedules, the server chooser, linking, file identifiers kept under the root,
// and lookups against concurrent changes.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Manifest.h"

namespace {

namespace M = Kestrune::Streaming::Manifests;
using Kestrune::Streaming::GetCanonicalPath;
using Kestrune::Streaming::ManifestRandomNumberGenerator;
using M::ScheduleEntry;
using M::Text;

// Times are nanoseconds since midnight. Text that doesn't parse gives 0, so a typo in a table
// below would silently read as midnight.
int64_t Tod(const char* hm) { return M::ParseTimeOfDay(hm); }

// Gives the scripted numbers in turn and records every n asked for.
class ScriptedRandom final : public ManifestRandomNumberGenerator {
 public:
  // The vector behind asked still belongs to the caller and has to outlive every call of Next.
  explicit ScriptedRandom(std::deque<uint32_t> values, std::vector<uint32_t>* asked)
      : values_(std::move(values)), asked_(asked) {}
  // The scripted value is returned as it stands, without being reduced to below n, so a script
  // must hold draws that fit the expected total. Once the script runs out, each further draw is 0.
  uint32_t Next(uint32_t n) override {
    asked_->push_back(n);
    uint32_t v = values_.empty() ? 0 : values_.front();
    if (!values_.empty()) values_.pop_front();
    return v;
  }

 private:
  std::deque<uint32_t> values_;
  std::vector<uint32_t>* asked_;
};

// Each case starts from a fresh server, whose weight is 100 all day, and applies its slots in
// order. A schedule entry holds from its time until the next entry, and the first one stands at
// 0:00.
TEST(ManifestSchedule, TimeslotTable) {
  struct Slot {
    const char* start;
    const char* end;
    int32_t usage;
  };
  struct Case {
    const char* what;
    std::vector<Slot> slots;
    std::vector<ScheduleEntry> schedule;
  };
  // The slot's end gets an entry that restores the weight in force there before. With
  // 8:00-12:00/50 and then 7:00-13:00/20, the entries at 8:00 and 12:00 disappear and 13:00 goes
  // back to 100. A slot whose end is earlier than its start wraps over midnight, so 22:00-6:00/30
  // also sets the entry at 0:00 to 30. Equal ends cover the whole day.
  const Case cases[] = {
      {"08:00-12:00/50", {{"8:00", "12:00", 50}}, {{Tod("0:00"), 100}, {Tod("8:00"), 50}, {Tod("12:00"), 100}}},
      {"equal ends", {{"9:30", "9:30", 20}}, {{Tod("0:00"), 20}}},
      {"22:00-06:00", {{"22:00", "6:00", 30}}, {{Tod("0:00"), 30}, {Tod("6:00"), 100}, {Tod("22:00"), 30}}},
      {"a later slot inside an earlier one's tail",
       {{"8:00", "12:00", 50}, {"10:00", "14:00", 30}},
       {{Tod("0:00"), 100}, {Tod("8:00"), 50}, {Tod("10:00"), 30}, {Tod("14:00"), 100}}},
      {"an earlier slot swallows the entries it overlaps",
       {{"8:00", "12:00", 50}, {"7:00", "13:00", 20}},
       {{Tod("0:00"), 100}, {Tod("7:00"), 20}, {Tod("13:00"), 100}}},
      {"wrapping slot over a day slot",
       {{"8:00", "12:00", 50}, {"23:00", "1:00", 10}},
       {{Tod("0:00"), 10}, {Tod("1:00"), 100}, {Tod("8:00"), 50}, {Tod("12:00"), 100}, {Tod("23:00"), 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    M::ServerItem server;
    // The order of the calls matters: where two slots overlap, the one applied later wins. After
    // 8:00-12:00/50, the slot 10:00-14:00/30 cuts the first one short at 10:00.
    for (const Slot& s : c.slots) server.ApplyTimeslot(Tod(s.start), Tod(s.end), s.usage);
    EXPECT_EQ(server.schedule, c.schedule);
  }
}

// A slot includes its start and excludes its end: 5:59 still weighs 30, while 6:00 is back at 100.
// A disabled server weighs 0 whatever its schedule says.
TEST(ManifestSchedule, WeightsByTimeOfDay) {
  M::ServerItem server;
  server.ApplyTimeslot(Tod("22:00"), Tod("6:00"), 30);
  EXPECT_EQ(server.GetWeight(Tod("0:00")), 30);
  EXPECT_EQ(server.GetWeight(Tod("5:59")), 30);
  EXPECT_EQ(server.GetWeight(Tod("6:00")), 100);
  EXPECT_EQ(server.GetWeight(Tod("23:59")), 30);
  server.enabled = false;
  EXPECT_EQ(server.GetWeight(Tod("12:00")), 0);
  // 7:05 is 25500 seconds. The factor is an int64_t because the product in nanoseconds doesn't fit
  // in 32 bits.
  EXPECT_EQ(M::ParseTimeOfDay("7:05"), (7 * 3600 + 5 * 60) * int64_t{1000000000});
  EXPECT_EQ(M::ParseTimeOfDay("noon"), 0);
}

class ChooserTest : public ::testing::Test {
 protected:
  void AddServer(const char* id, const char* location, int32_t weight, bool enabled = true) {
    M::ServerItem s;
    s.key = id;
    s.location = location;
    // A single entry at midnight gives the same weight at any hour, so the tests that use this
    // helper don't depend on the clock.
    s.schedule = {{0, weight}};
    s.enabled = enabled;
    set_.AddServer(id, s);
  }
  void Script(std::deque<uint32_t> values) {
    // The set takes over the generator, while the record of the draws stays in the fixture, where
    // a test can still read it.
    set_.SetRandom(std::make_unique<ScriptedRandom>(std::move(values), &asked_));
  }
  M::ManifestSet set_;
  std::vector<uint32_t> asked_;
};

// The weights add up to 40, since the disabled server adds nothing. The running sums are 10 after
// a, 10 after b and 40 after c. Draws 0 and 9 are below 10 and pick a. Draws 10 and 39 pass over a
// and b, because 10 isn't above 10, and pick c. A server of weight 0 can't be picked, as it
// doesn't raise the sum.
TEST_F(ChooserTest, CumulativeWeightsPickTheFirstAboveTheDraw) {
  AddServer("a", "http://a/", 10);
  AddServer("b", "http://b/", 0);
  AddServer("c", "http://c/", 30);
  AddServer("d", "http://d/", 60, false);
  Script({0, 9, 10, 39});
  EXPECT_EQ(set_.ChooseServer({}), "http://a/");
  EXPECT_EQ(set_.ChooseServer({}), "http://a/");
  EXPECT_EQ(set_.ChooseServer({}), "http://c/");
  EXPECT_EQ(set_.ChooseServer({}), "http://c/");
  EXPECT_EQ(asked_, (std::vector<uint32_t>{40, 40, 40, 40}));
  // Each successful choice adds one to the use count of the server it picked.
  EXPECT_EQ(set_.FindServer("a")->useCount, 2);
  EXPECT_EQ(set_.FindServer("c")->useCount, 2);
}

TEST_F(ChooserTest, SevenCandidatesAreAllReachable) {
  const char* ids[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  for (const char* id : ids) AddServer(id, (std::string("http://") + id + "/").c_str(), 1);
  // With seven weights of 1, draw 6 is the highest possible and must reach the last server, s7.
  // Draw 5 on the reversed list needs a running sum of 6, which the sixth name, s2, brings.
  Script({6, 5});
  EXPECT_EQ(set_.ChooseServer({}), "http://s7/");
  EXPECT_EQ(set_.ChooseServer({"s7", "s6", "s5", "s4", "s3", "s2", "s1"}), "http://s2/");
  EXPECT_EQ(asked_, (std::vector<uint32_t>{7, 7}));
}

// A list restricts the choice and also sets the order of the running sums. The unknown name is
// skipped, b comes before a, and draw 0 therefore lands on b. If no listed server has any weight,
// the answer is an empty string.
TEST_F(ChooserTest, ListOrderUnknownServersAndNoWeight) {
  AddServer("a", "http://a/", 10);
  AddServer("b", "http://b/", 10);
  AddServer("zero", "http://zero/", 0);
  Script({0});
  EXPECT_EQ(set_.ChooseServer({"missing", "b", "a"}), "http://b/");
  EXPECT_EQ(set_.ChooseServer({"missing"}), "");
  EXPECT_EQ(set_.ChooseServer({"zero"}), "");
  EXPECT_EQ(asked_.size(), 1u);  // no draw without a weight
}

TEST_F(ChooserTest, TheChooserUsesTheTimeOfDay) {
  M::ServerItem night;
  night.key = "n";
  night.location = "http://night/";
  // Weight 0 takes the server out of the choice during the slot, and the rest of the day keeps the
  // default of 100.
  night.ApplyTimeslot(Tod("22:00"), Tod("6:00"), 0);
  set_.AddServer("n", night);
  Script({0, 0});
  // The set asks this source for the time at each choice, so replacing it moves the clock without
  // waiting. 3:00 lies in the part of the slot after midnight.
  set_.SetTimeOfDaySource([] { return Tod("3:00"); });
  EXPECT_EQ(set_.ChooseServer({}), "");
  set_.SetTimeOfDaySource([] { return Tod("12:00"); });
  EXPECT_EQ(set_.ChooseServer({}), "http://night/");
}

class ManifestFilesTest : public FileTest::TempFolder {
 protected:
  // The base class runs first because root_ belongs to it. The set needs its root before any file
  // is created, since file identifiers are resolved against it.
  void SetUp() override {
    TempFolder::SetUp();
    set_.SetRoot(root_.c_str());
  }
  // The kind decides the type of the created item, and its case doesn't matter. The cast is right
  // only while kind and type agree; a refused identifier comes through as null.
  M::FileItem* File(const char* id) { return static_cast<M::FileItem*>(set_.CreateItem("File", id)); }
  // Files are looked up by canonical path, not by the identifier they were created with.
  Text Canonical(const std::string& name) { return GetCanonicalPath(At(name).c_str()); }
  M::ManifestSet set_;
};

TEST_F(ManifestFilesTest, FileIdentifiersStayUnderTheRoot) {
  M::FileItem* item = File("Data/Game.vka");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->key, "Data/Game.vka");
  EXPECT_EQ(item->absolutePath, Text((root_ + "/Data/Game.vka").c_str()));
  // The key keeps the spelling it was given, yet the lookup succeeds with other capitals because
  // canonical paths don't differ by case.
  EXPECT_TRUE(set_.FindFileItem(Canonical("data/game.VKA")));
  // The third one shows that looking at the start alone isn't enough: it goes down one folder and
  // then up two, which ends outside the root.
  for (const char* bad : {"/etc/passwd", "../outside", "Data/../../outside", "", "c:/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(File(bad), nullptr);
  }
  // A refused identifier must leave no half-made entry behind.
  EXPECT_EQ(set_.Files().size(), 1u);
}

// The second CreateItem reaches the existing entry, so its size of 7 replaces 5 and the key takes
// the latest spelling. Property names ignore case too.
TEST_F(ManifestFilesTest, IdentifiersDifferingInCaseAreOneFile) {
  File("a.bin")->SetProperty("SIZE", "5");
  File("A.BIN")->SetProperty("size", "7");
  ASSERT_EQ(set_.Files().size(), 1u);
  EXPECT_EQ(set_.FindFileItem(Canonical("a.bin"))->size, 7);
  EXPECT_EQ(set_.FindFileItem(Canonical("a.bin"))->key, "A.BIN");
}

TEST_F(ManifestFilesTest, PropertiesAndUnknownKinds) {
  M::FileItem* f = File("f");
  EXPECT_TRUE(f->SetProperty("Name", "f.vka"));
  EXPECT_TRUE(f->SetProperty("size", "99999999999999999999"));  // saturates
  // Repeated valid servers are appended in order instead of replacing the one before. A property
  // that the kind doesn't know, such as a location on a file, is refused with false.
  EXPECT_TRUE(f->SetProperty("validserver", "s1"));
  EXPECT_TRUE(f->SetProperty("ValidServer", "s2"));
  EXPECT_TRUE(f->SetProperty("fileversion", "12"));
  EXPECT_FALSE(f->SetProperty("location", "x"));
  EXPECT_EQ(f->size, INT64_MAX);
  EXPECT_EQ(f->validServers, (std::vector<Text>{"s1", "s2"}));
  EXPECT_EQ(f->GetFileVersion(), 12);
  EXPECT_EQ(set_.CreateItem("folder", "x"), nullptr);
  auto* server = static_cast<M::ServerItem*>(set_.CreateItem("SERVER", "s1"));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->maxRetry, 5);
  EXPECT_TRUE(server->enabled);
  EXPECT_EQ(server->schedule, (std::vector<ScheduleEntry>{{0, 100}}));
  EXPECT_TRUE(server->SetProperty("MaxRetry", "2"));
  // The pointer from CreateItem refers to the item held in the set, so a change made through it
  // shows up in a later lookup.
  EXPECT_EQ(set_.FindServer("s1")->maxRetry, 2);
}

TEST_F(ManifestFilesTest, FileURLIsServerPathAndName) {
  M::FileItem* f = File("f");
  f->SetProperty("name", "f.vka");
  // The size must not be 0, because Link passes over such items and the path would remain the bare
  // id "sp".
  f->SetProperty("size", "10");
  f->SetProperty("path", "sp");
  f->SetProperty("validserver", "s1");
  auto* s = static_cast<M::ServerItem*>(set_.CreateItem("server", "s1"));
  s->SetProperty("location", "http://127.0.0.1:1/");
  static_cast<M::ServerPathItem*>(set_.CreateItem("serverpath", "sp"))->SetProperty("path", "data/");
  // Link replaces the server path's id with its text, so "sp" becomes "data/". The URL then joins
  // location, path and name without adding slashes; the first two must bring their own.
  ASSERT_TRUE(set_.Link());
  EXPECT_EQ(set_.GetFileURL(Canonical("f")), "http://127.0.0.1:1/data/f.vka");
  set_.SetServerEnabled("s1", false);
  // With no server to choose, the location part is empty and the rest of the URL is still
  // returned. An unknown file gives an empty string.
  EXPECT_EQ(set_.GetFileURL(Canonical("f")), "data/f.vka");
  EXPECT_EQ(set_.GetFileURL(Canonical("none")), "");
}

TEST_F(ManifestFilesTest, LinkFailuresStillProcessEverything) {
  struct Case {
    const char* what;
    int32_t version;
    const char* path;
    const char* transport;
    const char* timeslot;
    bool ok;
  };
  // A missing transport counts as a failure in version 2 but is accepted in version 1. Missing
  // server paths and timeslots fail in version 2.
  const Case cases[] = {
      {"all present", 2, "sp", "t", "ts", true},
      {"missing serverpath", 2, "nosp", "t", "ts", false},
      {"missing transport, version 2", 2, "sp", "not", "ts", false},
      {"missing transport, version 1", 1, "sp", "not", "ts", true},
      {"missing timeslot", 2, "sp", "t", "nots", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    M::ManifestSet set;
    set.SetRoot(root_.c_str());
    set.version = c.version;
    for (const char* id : {"one", "two"}) {
      auto* f = static_cast<M::FileItem*>(set.CreateItem("file", id));
      f->SetProperty("size", "100");
      f->SetProperty("path", c.path);
      f->SetProperty("transportitem", c.transport);
    }
    auto* folder = static_cast<M::FileItem*>(set.CreateItem("file", "folder"));
    folder->SetProperty("path", "nosuch");  // size 0: a folder, never linked
    static_cast<M::ServerPathItem*>(set.CreateItem("serverpath", "sp"))->SetProperty("path", "p/");
    auto* t = static_cast<M::TransportItem*>(set.CreateItem("transport", "t"));
    t->SetProperty("md5size", "4096");
    auto* ts = static_cast<M::TimeslotItem*>(set.CreateItem("timeslot", "ts"));
    ts->SetProperty("starttime", "8:00");
    ts->SetProperty("endtime", "12:00");
    ts->SetProperty("usage", "50");
    for (const char* id : {"a", "b"}) {
      auto* s = static_cast<M::ServerItem*>(set.CreateItem("server", id));
      // The ids add up, so a server can hold several slots. The missing one comes first to show
      // that linking goes on to the next id; where both name "ts", applying it twice changes
      // nothing.
      s->SetProperty("timeslotid", c.timeslot);
      s->SetProperty("timeslotid", "ts");
    }
    EXPECT_EQ(set.Link(), c.ok);
    for (const auto& [key, f] : set.Files()) {
      if (f.size == 0) continue;
      if (std::string(c.path) == "sp") {
        EXPECT_EQ(f.path, "p/") << key;
      }
      if (std::string(c.transport) == "t") {
        ASSERT_NE(f.transport, nullptr);
        EXPECT_EQ(f.transport->md5size, 4096);
      } else {
        // The pointer stays null in version 1 as well, so a successful Link doesn't promise a
        // transport.
        EXPECT_EQ(f.transport, nullptr);
      }
    }
    // Both servers got the slot that exists, even after a missing one.
    for (const auto& [id, s] : set.Servers()) EXPECT_EQ(s.GetWeight(Tod("9:00")), 50) << id;
  }
}

TEST(ManifestParameters, BackgroundPreloadSleep) {
  // The parameters live in one set shared by the whole process. It is destroyed here and at the
  // end so that values don't leak between tests.
  M::DestroyManifestSet();
  EXPECT_EQ(M::GetBackgroundPreloadSleep(), 100);
  M::GetManifestSet()->SetParameter("bgpreloadsleep", "-5");
  // A negative value is raised to 0, while an unset one gives the default of 100.
  EXPECT_EQ(M::GetBackgroundPreloadSleep(), 0);
  M::GetManifestSet()->SetParameter("bgpreloadsleep", "250");
  EXPECT_EQ(M::GetBackgroundDownloadDelay(7), 250);
  // Parameter names are compared with case, unlike the property names of items.
  EXPECT_EQ(M::GetManifestSet()->GetParameter("BGPRELOADSLEEP"), "");
  M::DestroyManifestSet();
  EXPECT_EQ(M::GetBackgroundPreloadSleep(), 100);
  M::DestroyManifestSet();
}

TEST_F(ManifestFilesTest, AddFileItemTakesTransportAndServerPathNamedLikeItsKey) {
  set_.SetTransport("local.vka", M::TransportItem{});
  set_.SetServerPath("local.vka", "x/");
  M::FileItem item;
  item.key = "local.vka";
  const Text canonical = Canonical("local.vka");
  set_.AddFileItem(canonical, item);
  auto stored = set_.FindFileItem(canonical);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->transportItem, "local.vka");
  // Both fields receive the id, not what it stands for: the path isn't "x/" because Link hasn't
  // run.
  EXPECT_EQ(stored->path, "local.vka");
  set_.RemoveFileItem(canonical);
  EXPECT_FALSE(set_.FindFileItem(canonical));
}

// One thread adds and removes files while two others look up URLs: lookups see whole items or none.
TEST_F(ManifestFilesTest, LookupsAgainstAddAndRemove) {
  // With a single server any draw picks the same one, so the URLs of two files differ only in the
  // name.
  M::ServerItem server;
  server.location = "http://127.0.0.1/";
  set_.AddServer("s", server);
  std::vector<Text> paths;
  for (int i = 0; i < 16; ++i) paths.push_back(Canonical("file" + std::to_string(i)));
  std::atomic<bool> stop{false};
  // The writer waits for both readers, otherwise it could finish its rounds before any lookup ran
  // against them.
  std::atomic<int> readersStarted{0};
  std::thread writer([&] {
    while (readersStarted < 2) std::this_thread::yield();
    for (int round = 0; round <= 400; ++round) {  // the last round adds
      for (size_t i = 0; i < paths.size(); ++i) {
        M::FileItem item;
        item.key = paths[i];
        // The name carries the index, so a lookup that returned another file's data would show in
        // the URL.
        item.name = "name" + std::to_string(i);
        item.size = 1;
        if (round % 2)
          set_.RemoveFileItem(paths[i]);
        else
          set_.AddFileItem(paths[i], item);
      }
    }
    stop = true;
  });
  std::atomic<uint64_t> found{0};
  auto reader = [&] {
    ++readersStarted;
    while (!stop) {
      for (size_t i = 0; i < paths.size(); ++i) {
        const Text url = set_.GetFileURL(paths[i]);
        // An empty URL means the file was removed at that moment. It isn't counted, because no
        // server was chosen for it.
        if (url.empty()) continue;
        EXPECT_EQ(url, Text(("http://127.0.0.1/name" + std::to_string(i)).c_str()));
        ++found;
        // This is a second, separate lookup, and the writer may have removed the file since the
        // first, so finding nothing is fine.
        auto item = set_.FindFileItem(paths[i]);
        if (item) {
          EXPECT_EQ(item->size, 1);
        }
      }
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(set_.GetFileURL(paths[i]), Text(("http://127.0.0.1/name" + std::to_string(i)).c_str()));
  // Each URL found used the server once, and the loop above adds 16 more. The counts agree only if
  // no increment was lost between the threads, and they can be compared only after the joins.
  EXPECT_EQ(set_.FindServer("s")->useCount, static_cast<int32_t>(found.load() + paths.size()));
}

}  // namespace

/*
 * Checks the registry that shuts modules down once nobody uses them. Direct uses and dependency
 * edges both add to a module's use count; when the count reaches zero its shutdown runs and its
 * edges are released, which may bring the modules it depended on to zero in turn. The shutdown
 * functions here append a letter to one shared list, so the tests compare the order of calls. Most
 * tests use a registry of their own; the last ones go through the process's registry and need
 * names not used before, because records stay after shutdown.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Sys/Module.h"

namespace U = Kestrune::Using;

namespace {

// Global because the shutdown functions take no arguments. Each test that reads it must start with
// it empty.
std::vector<std::string> gOrder;

void ShutA() { gOrder.push_back("A"); }
void ShutB() { gOrder.push_back("B"); }
void ShutC() { gOrder.push_back("C"); }

class ModuleRegistry : public ::testing::Test {
 protected:
  void SetUp() override { gOrder.clear(); }
  // A registry of its own, so the tests leave the process's registry alone.
  std::unique_ptr<U::Registry> owned{new U::Registry{}};
  // Bound to what owned points to, so it must be declared after it: members are initialized in
  // order of declaration.
  U::Registry& r = *owned;
};

TEST_F(ModuleRegistry, ChainShutsDownInDependencyOrderInOneCall) {
  // One direct use each. The two edges below raise B and C to 2, while A stays at 1.
  for (const char* n : {"A", "B", "C"}) r.AddUse(n);
  r.SetShutdown("A", ShutA);
  r.SetShutdown("B", ShutB);
  r.SetShutdown("C", ShutC);
  r.AddDependency("A", "B");
  r.AddDependency("B", "C");

  // The used modules lose their direct uses first: their dependants' edges keep them alive.
  r.RemoveUse("C");
  r.RemoveUse("B");
  EXPECT_TRUE(gOrder.empty());
  // Written directly, because RemoveUse would run the shutdowns itself and leave nothing for the
  // single call below.
  r.GetModule("A")->useCount = 0;  // the last direct use gone without a run
  r.RunShutdowns();
  // A's shutdown releases its edge to B, which brings B to zero, and B then does the same for C.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r.GetModule("C")->useCount, 0);
  // A module that has shut down keeps its record but no edges.
  EXPECT_EQ(r.GetModule("A")->dependencies, nullptr);
  EXPECT_EQ(r.GetModule("A")->dependencyCount, 0);
}

TEST_F(ModuleRegistry, WaitsForEveryUseAndEveryDependant) {
  r.AddUse("B");
  r.AddUse("B");
  r.SetShutdown("B", ShutB);
  r.AddUse("A");
  r.SetShutdown("A", ShutA);
  r.AddDependency("A", "B");
  // Two direct uses and one from A's edge.
  EXPECT_EQ(r.GetModule("B")->useCount, 3);

  r.RemoveUse("B");
  r.RemoveUse("B");
  EXPECT_TRUE(gOrder.empty());  // A's edge still holds it
  // One call runs both: A reaches zero, its edge to B goes, and that was B's last use.
  r.RemoveUse("A");
  EXPECT_EQ(gOrder, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ModuleRegistry, DoubledDependencyAddsOneEdgeAndOneUse) {
  r.AddDependency("A", "B");
  r.AddDependency("A", "B");
  r.AddDependency("A", "C");
  // The repeated A to B is recognized, so only A to B and A to C are stored.
  EXPECT_EQ(r.edgeCount, 2u);
  EXPECT_EQ(r.GetModule("A")->dependencyCount, 2);
  // Nobody called AddUse for B, so the single use comes from the edge; a doubled edge would have
  // made it 2.
  EXPECT_EQ(r.GetModule("B")->useCount, 1);
  // Appended at the end of the list.
  ASSERT_NE(r.GetModule("A")->dependencies, nullptr);
  EXPECT_EQ(r.GetModule("A")->dependencies->id, r.GetModule("B")->id);
  EXPECT_EQ(r.GetModule("A")->dependencies->next->id, r.GetModule("C")->id);
}

TEST_F(ModuleRegistry, PlainUseRunsEmptyShutdownAndReleasesEdges) {
  r.AddUse("B");
  r.SetShutdown("B", ShutB);
  r.AddUse("Plain");  // no registration: the empty shutdown
  // AddUse alone supplies a shutdown that does nothing, so modules without one take the same path
  // as the rest.
  EXPECT_EQ(r.GetModule("Plain")->shutdown, &Kestrune::Memory::NoShutdown);
  r.AddDependency("Plain", "B");
  r.RemoveUse("B");
  EXPECT_TRUE(gOrder.empty());
  r.RemoveUse("Plain");
  // A shutdown that has run is cleared from the record.
  EXPECT_EQ(r.GetModule("Plain")->shutdown, nullptr);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"B"}));
}

TEST_F(ModuleRegistry, ShutdownRunsOnceAndTheRecordStays) {
  U::Module* a = r.AddUse("A");
  r.SetShutdown("A", ShutA);
  r.RemoveUse("A");
  // A new use after the shutdown does not arm it again, so the list below still holds a single A.
  r.AddUse("A");
  r.RemoveUse("A");
  r.RunShutdowns();
  EXPECT_EQ(gOrder, (std::vector<std::string>{"A"}));
  // The same address as before, so pointers to a module stay valid after its shutdown.
  EXPECT_EQ(r.GetModule("A"), a);
  EXPECT_LE(a->useCount, 0);
}

TEST_F(ModuleRegistry, SameNameGivesSameRecordAndOneCopy) {
  std::string name = "Kestrune::Test";
  U::Module* first = r.GetModule(name.c_str());
  uint32_t fill = r.poolFill;
  // 14 characters and the terminator: 15 bytes of the pool.
  EXPECT_EQ(fill, name.size() + 1);
  name[0] = 'K';  // another buffer with the same text
  std::string again = name;
  EXPECT_EQ(r.GetModule(again.c_str()), first);
  EXPECT_EQ(r.poolFill, fill);
  EXPECT_EQ(r.moduleCount, 1u);
  EXPECT_STREQ(first->name, "Kestrune::Test");
  EXPECT_NE(first->name, again.c_str());  // copied into the pool
  // Ids are given in order of first mention, from 0.
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(r.GetModule("Other")->id, 1);
}

TEST_F(ModuleRegistry, IndexProbesPastCollidingSlots) {
  // Two names whose hashes share a home slot.
  std::string first, second;
  // Tries m0, m1, m2 and so on until a name shares the home slot of m0; the mask 63 picks one of
  // 64 slots.
  for (int i = 0; second.empty(); ++i) {
    std::string n = "m" + std::to_string(i);
    if (first.empty())
      first = n;
    else if ((U::NameHash(n.c_str()) & 63) == (U::NameHash(first.c_str()) & 63))
      second = n;
  }
  U::ModuleIndex index{};
  EXPECT_TRUE(U::IndexInsert(&index, first.c_str(), 3));
  // The name is already there, so the insert is refused and id 4 is not stored.
  EXPECT_FALSE(U::IndexInsert(&index, first.c_str(), 4));
  EXPECT_TRUE(U::IndexInsert(&index, second.c_str(), 5));
  EXPECT_EQ(index.used, 2u);
  uint32_t home = U::NameHash(first.c_str()) & 63;
  // Outside the 64 slots, so a lookup that did not set it would show.
  uint32_t slot = 99;
  ASSERT_TRUE(U::IndexFind(&index, second.c_str(), &slot));
  // A taken home slot sends the search to the next one, wrapping from 63 to 0.
  EXPECT_EQ(slot, (home + 1) & 63);
  EXPECT_EQ(index.slots[slot].id, 5);
  EXPECT_FALSE(U::IndexFind(&index, "absent", &slot));
  // A failed lookup still sets the slot, to the free place where the probe ended; hash 0 marks a
  // free slot.
  EXPECT_EQ(index.slots[slot].hash, 0u);
}

TEST(ModuleHash, KnownValuesAndNoClashAmongTheSystemsModules) {
  EXPECT_EQ(U::NameHash(""), 0x01000193u);
  // Fixed values pin the algorithm, so a changed hash fails here even if it still spreads names
  // well.
  EXPECT_EQ(U::NameHash("a"), 0x85030ff6u);
  EXPECT_EQ(U::NameHash("Kestrune::Memory"), 0x3b52b567u);
  // Names with one hash would merge into one module.
  const char* names[] = {"Kestrune::Vekka",  "Kestrune::File",  "Kestrune::Log",
                         "Kestrune::Memory", "Kestrune::Thread", "Kestrune::ThreadLocalStorage",
                         "Kestrune::Using::GlobalUse", "Kestrune::Inode", "System_Vekka::IOStackManager",
                         "Kestrune::Time", "Conditions", "SymbolTable"};
  std::set<uint32_t> hashes;
  // insert reports false for a value already in the set, so a clash names the second of the two
  // modules.
  for (const char* n : names) EXPECT_TRUE(hashes.insert(U::NameHash(n)).second) << n;
}

using ModuleRegistryDeathTest = ModuleRegistry;

// The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary ones.
TEST_F(ModuleRegistryDeathTest, LimitsEndTheProcess) {
  // Each death check starts the test program afresh instead of only forking, which matters when
  // other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Counts from 0 to 32 inclusive, so the 33rd name is the one that breaks the limit.
  EXPECT_DEATH(
      {
        for (int i = 0; i <= 32; ++i) r.GetModule(("m" + std::to_string(i)).c_str());
      },
      "more than 32 modules");
  // Each of the 32 modules is to depend on the next five, 160 different edges. The 129th comes at
  // i = 25, j = 3, since 25 * 5 + 3 = 128 are stored by then.
  EXPECT_DEATH(
      {
        for (int i = 0; i < 32; ++i)
          for (int j = 0; j < 5; ++j)
            r.AddDependency(("m" + std::to_string(i)).c_str(), ("m" + std::to_string((i + j + 1) % 32)).c_str());
      },
      "more than 128 dependencies");
  EXPECT_DEATH(
      {
        std::string longName(300, 'x');
        for (char c : {'a', 'b', 'c', 'd'}) {
          // A different first letter makes each name new, so each takes another 301 bytes; a
          // repeated name would take none.
          longName[0] = c;
          r.GetModule(longName.c_str());
        }
      },
      "name pool is full");
  // Exactly at the limits is fine.
  for (int i = 0; i < 32; ++i) r.GetModule(("m" + std::to_string(i)).c_str());
  // The checks above filled the registry only in their child processes, so the loop started from
  // an empty one here.
  EXPECT_EQ(r.moduleCount, 32u);
}

// The process's registry, through the registration objects: registrations are released in reverse
// order of construction, and the shutdowns follow the dependencies.
TEST(ModuleRegistration, ReverseReleaseFollowsDependencies) {
  gOrder.clear();
  {
    U::ModuleRegistration base("KestruneTest::Base", ShutA);
    U::ModuleRegistration user("KestruneTest::User", ShutB);
    U::AddDependency("KestruneTest::User", "KestruneTest::Base");
    U::ModuleRegistration other("KestruneTest::Other", ShutC);
  }
  // Other goes first, then User, whose edge to Base is released with it; Base loses its own
  // registration last.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"C", "B", "A"}));

  gOrder.clear();
  {
    // Here the used module's registration goes first, but the dependant's edge holds it.
    U::ModuleRegistration user("KestruneTest::User2", ShutB);
    // Destroyed before user, which only takes Base2 from two uses to one. It shuts down when User2
    // releases the edge.
    U::ModuleRegistration base("KestruneTest::Base2", ShutA);
    U::AddDependency("KestruneTest::User2", "KestruneTest::Base2");
  }
  EXPECT_EQ(gOrder, (std::vector<std::string>{"B", "A"}));
}

TEST(ModuleRegistration, LastScopedUseShutsDownMidProgram) {
  gOrder.clear();
  // Held by pointer so that the registration can be dropped in the middle of the test.
  auto registration = std::make_unique<U::ModuleRegistration>("KestruneTest::Mid", ShutA);
  {
    U::ScopedUse use("KestruneTest::Mid");
    // A copy counts as a use of its own, so three uses exist here and two after the reset.
    U::ScopedUse copy(use);
    registration.reset();
    EXPECT_TRUE(gOrder.empty());
  }
  EXPECT_EQ(gOrder, (std::vector<std::string>{"A"}));
  // The process's own registrations are alive while the program runs.
  EXPECT_GT(U::GetModule("Kestrune::Memory")->useCount, 0);
  // The pointer is cleared once a shutdown has run, so a value here means the module is still up.
  EXPECT_NE(U::GetModule("Kestrune::Memory")->shutdown, nullptr);
}

}  // namespace

/*
 * Checks the shared string handles, their hashes and the orderings used as container keys. A
 * handle filled by FromText owns a reference to a representation that its copies share, while a
 * borrowing handle only points at text that someone else keeps alive. Equality and hashing go by
 * the text, so both kinds can meet in one map. FromText needs a handle that owns nothing yet,
 * which the death test checks in debug builds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "Kestrune/Sys/SharedString.h"

using Kestrune::CoreString;
using Kestrune::String::HashFNV1a;
using Kestrune::Util::RegistryString;
using Kestrune::Util::SharedString;

TEST(SharedString, FNV1aVectors) {
  EXPECT_EQ(HashFNV1a(""), 0x811c9dc5u);
  // Null hashes like the empty string, to the FNV-1a starting value.
  EXPECT_EQ(HashFNV1a(nullptr), 0x811c9dc5u);
  EXPECT_EQ(HashFNV1a("a"), 0xe40c292cu);
  EXPECT_EQ(HashFNV1a("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Kestrune::STL::StringHash()(CoreString("foobar")), 0xbf9cf968u);
}

TEST(SharedString, CopiesShareOneRepresentationInAnyDestructionOrder) {
  // Every order of destroying three sharers must release the representation exactly once (LSan and
  // ASan catch a leak or a double release).
  std::array<int, 3> order = {0, 1, 2};
  // next_permutation starts from the sorted order and returns false after the last one, so all six
  // orders run.
  do {
    auto* handles = new SharedString[3];
    handles[0].FromText("shared text");
    handles[1] = handles[0];
    SharedString* third = new SharedString(handles[1]);
    EXPECT_EQ(handles[1].GetText(), handles[0].GetText());
    EXPECT_EQ(third->GetText(), handles[0].GetText());
    for (int i : order) {
      if (i == 2)
        delete third;
      else
        handles[i] = SharedString();  // drops its reference
    }
    // Destroys two handles that are already empty and a third that was never filled, none of which
    // may release anything.
    delete[] handles;
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SharedString, SelfAssignmentAndBorrowing) {
  SharedString a;
  a.FromText("x");
  SharedString& alias = a;
  // Releasing the old text before taking the new one would free the very text being assigned.
  a = alias;
  EXPECT_STREQ(a.GetText(), "x");

  char text[] = "borrowed";
  SharedString b;
  b.Borrow(text);
  {
    SharedString copy(b);  // borrows the same pointer, owns nothing
    EXPECT_EQ(copy.GetText(), text);
    EXPECT_FALSE(copy.Owns());
  }
  SharedString c;
  // c holds no reference, so a must outlive it.
  c.BorrowText(a);
  EXPECT_EQ(c.GetText(), a.GetText());
  EXPECT_FALSE(c.Owns());
}

TEST(SharedString, EqualityAndNulls) {
  SharedString empty1, empty2, null1, null2;
  empty1.FromText(nullptr);
  empty2.FromText("");
  EXPECT_TRUE(empty1 == empty2);
  // Null handles are unequal even to each other, although their hashes match, so a null key could
  // not be found again in a hash map.
  EXPECT_FALSE(null1 == null2);
  EXPECT_EQ(Kestrune::Util::SharedStringHash()(null1), 0x811c9dc5u);
  EXPECT_EQ(Kestrune::Util::SharedStringHasher()(null2), 0x811c9dc5u);

  // Lookups with a borrowing key find an owning one.
  std::unordered_map<SharedString, int, Kestrune::Util::SharedStringHash> map;
  SharedString key;
  key.FromText("Symbol");
  map[key] = 7;
  SharedString probe;
  // The probe points at different memory than the key, so the hit depends on comparing text.
  probe.Borrow("Symbol");
  ASSERT_EQ(map.count(probe), 1u);
  EXPECT_EQ(map[probe], 7);
}

TEST(SharedString, CaseInsensitiveOrderings) {
  Kestrune::STL::CaseInsensitive less;
  // Neither is less than the other, which makes them one key for a std::map.
  EXPECT_FALSE(less(CoreString("ABC"), CoreString("abc")));
  EXPECT_FALSE(less(CoreString("abc"), CoreString("ABC")));
  EXPECT_TRUE(less(CoreString("ABC"), CoreString("abd")));
  EXPECT_FALSE(less(CoreString("abd"), CoreString("ABC")));

  std::map<CoreString, int, Kestrune::STL::CaseInsensitive> m;
  m["Data"] = 1;
  EXPECT_EQ(m.count("DATA"), 1u);

  RegistryString r1 = RegistryString::Borrow("Key"), r2, rnull;
  r2.FromTextAlt("key2");
  EXPECT_TRUE(r1 < r2);
  // Null sorts before text but not before itself, as a strict ordering requires.
  EXPECT_TRUE(rnull < r1);
  EXPECT_FALSE(r1 < rnull);
  EXPECT_FALSE(rnull < rnull);

  Kestrune::STL::NameRecord a{}, b{};
  strcpy(a.name, "README");
  strcpy(b.name, "readme");
  a.order = 5;
  b.order = 2;
  Kestrune::STL::NameRecordLess byName;
  // The names are equal without regard to case, so the order field decides: 2 comes before 5.
  EXPECT_TRUE(byName(b, a));
  EXPECT_FALSE(byName(a, b));
  memset(a.name, 'z', sizeof a.name);  // no terminator: compared within the array only
  EXPECT_TRUE(byName(b, a));
}

TEST(SharedString, CoreStringUsesTheCoreAllocator) {
  // Too long for a string's internal buffer, so the allocator has to supply memory.
  CoreString s(1000, 'k');
  s += "tail";
  EXPECT_EQ(s.size(), 1004u);
  auto* heap = static_cast<CoreString*>(Kestrune::Util::CreateCoreString());
  EXPECT_TRUE(heap->empty());
  delete heap;
}

#ifndef NDEBUG
TEST(SharedStringDeathTest, FromTextOnAnOwningHandleIsCaught) {
  // Overwriting an owning handle would lose its reference; debug builds stop there.
  EXPECT_DEATH(
      {
        SharedString s;
        s.FromText("first");
        s.FromText("second");
      },
      "fresh handles");
}
#endif

/*
 * Tests an open-addressing hash table with two kinds of working key, texts and Hough bins, and
 * with an integer key that puts entries at chosen slots. The table is given raw pointers, so the
 * tests keep keys and values elsewhere and mostly look entries up with separate probe keys. The
 * cases cover hashing, quadratic probing, removal and growth, and watch two counters: numEntries
 * for live entries and numUsedSlots, which also counts removed ones. Several expect exact slots
 * and so depend on the initial size of 3203.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/CharPtrHash.h"
#include "knowledge/Hashtable.h"
#include "knowledge/HoughHash.h"
#include "records/keypointpair.h"
#include "records/model.h"

namespace {

typedef Hashtable<double, CharPtrKey, hashCharPtrKey, CharPtrKeyEquals> NameTable;
typedef Hashtable<std::vector<keypointPair*>, HoughKey, hashHoughKey, HoughKeyEquals> HoughTable;

// An integer key whose hash is its value, to place entries exactly.
struct IntKey {
  int value;
};
int hashIntKey(IntKey* k) { return k->value; }
bool IntKeyEquals(IntKey* a, IntKey* b) { return a->value == b->value; }
typedef Hashtable<int, IntKey, hashIntKey, IntKeyEquals> IntTable;

// Keys and values that outlive the table they are stored in.
struct Names {
  // The vectors may reallocate as they grow, but the objects behind the unique_ptrs stay put, so
  // pointers already handed to a table remain valid.
  std::vector<std::unique_ptr<CharPtrKey>> keys;
  std::vector<std::unique_ptr<double>> values;
  CharPtrKey* key(const std::string& name) {
    keys.emplace_back(new CharPtrKey(name.c_str()));
    return keys.back().get();
  }
  double* value(double v) {
    values.emplace_back(new double(v));
    return values.back().get();
  }
};

double* lookup(NameTable& table, const std::string& name) {
  // A fresh key at another address makes retrieval depend on the text comparison, not on pointer
  // identity.
  CharPtrKey probe(name.c_str());
  return table.retrieve(&probe);
}

}  // namespace

TEST(Hashtable, NewTableIsEmptyWithTheInitialPrime) {
  NameTable table;
  EXPECT_EQ(table.tableSize, 3203);
  EXPECT_EQ(table.primeIndex, 10);
  EXPECT_EQ(table.numEntries, 0);
  EXPECT_EQ(table.numUsedSlots, 0);
  ASSERT_EQ(table.occupied->size(), 3203u);
  for (int s = 0; s < 3203; ++s) {
    EXPECT_FALSE((*table.occupied)[s]);
    EXPECT_EQ((*table.keys)[s], nullptr);
    EXPECT_EQ((*table.values)[s], nullptr);
  }
  EXPECT_EQ(primes[0], 2);
  EXPECT_EQ(primes[29], 1685759167);
  for (int i = 1; i < kPrimeCount; ++i) EXPECT_GT(primes[i], primes[i - 1]);
}

TEST(Hashtable, GrowsAtTheInsertThatWouldUseSlot1601AndKeepsEveryKey) {
  NameTable table;
  Names names;
  testing::internal::CaptureStdout();
  // The limit is half the size, 3203 / 2 = 1601 used slots, so 1600 inserts stay silent and the
  // next one moves the table to 6421. Staying below half matters because a quadratic probe reaches
  // only 1602 of the 3203 slots.
  for (int i = 0; i < 1600; ++i) table.insert(names.key("name" + std::to_string(i)), names.value(i));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table.tableSize, 3203);
  EXPECT_EQ(table.numEntries, 1600);

  testing::internal::CaptureStdout();
  table.insert(names.key("name1600"), names.value(1600));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RESIZING!\n");
  EXPECT_EQ(table.tableSize, 6421);
  EXPECT_EQ(table.primeIndex, 11);
  EXPECT_EQ(table.numEntries, 1601);
  EXPECT_EQ(table.numUsedSlots, 1601);
  for (int i = 0; i <= 1600; ++i) {
    double* v = lookup(table, "name" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(lookup(table, "name1601"), nullptr);
}

TEST(Hashtable, InsertingAnEqualKeyKeepsTheFirstValue) {
  NameTable table;
  Names names;
  table.insert(names.key("probOfMatch"), names.value(0.9));
  table.insert(names.key("probOfMatch"), names.value(0.1));
  EXPECT_EQ(table.numEntries, 1);
  EXPECT_EQ(table.numUsedSlots, 1);
  EXPECT_EQ(*lookup(table, "probOfMatch"), 0.9);
}

TEST(Hashtable, AnagramsShareAHashAndAreBothKept) {
  CharPtrKey abc("abc"), cab("cab");
  // The expected value equals 255 times the sum of the character codes, 255 * (97 + 98 + 99) =
  // 74970, so the order of the letters has no effect on it.
  EXPECT_EQ(hashCharPtrKey(&abc), 74970);
  EXPECT_EQ(hashCharPtrKey(&cab), 74970);
  EXPECT_FALSE(CharPtrKeyEquals(&abc, &cab));
  NameTable table;
  Names names;
  table.insert(names.key("abc"), names.value(1));
  table.insert(names.key("cab"), names.value(2));
  table.insert(names.key("bca"), names.value(3));
  EXPECT_EQ(*lookup(table, "abc"), 1);
  EXPECT_EQ(*lookup(table, "cab"), 2);
  EXPECT_EQ(*lookup(table, "bca"), 3);
  EXPECT_EQ(lookup(table, "acb"), nullptr);
}

TEST(Hashtable, RemovalKeepsLaterProbesReachableAndTheSlotMarked) {
  NameTable table;
  Names names;
  CharPtrKey* abc = names.key("abc");
  CharPtrKey* cab = names.key("cab");
  table.insert(abc, names.value(1));
  table.insert(cab, names.value(2));
  const int abcSlot = table.find(abc);
  // 74970 % 3203 is 1301, so abc sits there and cab one step on, at 1302.
  EXPECT_EQ(abcSlot, 74970 % 3203);
  EXPECT_EQ(table.find(cab), (abcSlot + 1) % 3203);

  table.remove(abc);
  EXPECT_EQ(table.numEntries, 1);
  EXPECT_EQ(table.numUsedSlots, 2);
  // The slot loses its key but stays marked as used. Were the mark cleared, a search for cab would
  // stop at 1301 and miss the entry at 1302.
  EXPECT_TRUE((*table.occupied)[abcSlot]);
  EXPECT_EQ((*table.keys)[abcSlot], nullptr);
  EXPECT_EQ(lookup(table, "abc"), nullptr);
  EXPECT_EQ(*lookup(table, "cab"), 2);  // stored beyond the removed slot

  table.remove(abc);  // absent: nothing changes
  EXPECT_EQ(table.numEntries, 1);

  CharPtrKey* again = names.key("abc");
  table.insert(again, names.value(3));
  const int newSlot = table.find(again);
  EXPECT_NE(newSlot, abcSlot);
  // The probe offsets run 0, 1, 4: slot 1301 is dead but not reused, 1302 holds cab, and 1305 is
  // free.
  EXPECT_EQ(newSlot, (abcSlot + 4) % 3203);
  EXPECT_EQ(*lookup(table, "abc"), 3);
  EXPECT_EQ(table.numEntries, 2);
  EXPECT_EQ(table.numUsedSlots, 3);
}

TEST(Hashtable, GrowthDropsRemovedEntries) {
  NameTable table;
  Names names;
  testing::internal::CaptureStdout();
  // Repeated insert and remove fills the used-slot count with dead slots.
  for (int i = 0; i < 1600; ++i) {
    CharPtrKey* k = names.key("tmp" + std::to_string(i));
    table.insert(k, names.value(i));
    // Removing the odd names leaves 800 live entries but 1600 used slots. The next insert
    // therefore triggers growth, and since only live entries are carried over, both counters end
    // at 801.
    if (i % 2) table.remove(k);
  }
  table.insert(names.key("last"), names.value(-1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RESIZING!\n");
  EXPECT_EQ(table.numEntries, 801);
  EXPECT_EQ(table.numUsedSlots, 801);
  EXPECT_EQ(*lookup(table, "tmp1598"), 1598);
  EXPECT_EQ(lookup(table, "tmp1599"), nullptr);
  EXPECT_EQ(*lookup(table, "last"), -1);
}

TEST(Hashtable, NegativeHashesLandInRange) {
  IntTable table;
  // In C++ a remainder takes the sign of the dividend, so a negative one needs the size added: -1
  // becomes 3202. The multiple -3203 has to give 0 and not 3203, which is past the end, and
  // INT_MIN cannot simply be negated.
  std::vector<IntKey> keys = {{-1}, {-3203}, {INT_MIN}, {-6405}, {INT_MIN + 1}};
  std::vector<int> values = {10, 20, 30, 40, 50};
  for (size_t i = 0; i < keys.size(); ++i) {
    const int s = table.find(&keys[i]);
    EXPECT_GE(s, 0);
    EXPECT_LT(s, table.tableSize);
    table.insert(&keys[i], &values[i]);
  }
  EXPECT_EQ(table.find(&keys[0]), 3202);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*table.retrieve(&keys[i]), values[i]);

  // A name with a character above 127 hashes below zero.
  NameTable names;
  Names store;
  CharPtrKey* accented = store.key("\xc3\xa9t\xc3\xa9");
  // Where char is signed, the five bytes add up to -61 - 87 + 116 - 61 - 87 = -180, hence a
  // negative hash.
  EXPECT_LT(hashCharPtrKey(accented), 0);
  names.insert(accented, store.value(4.5));
  EXPECT_EQ(*lookup(names, "\xc3\xa9t\xc3\xa9"), 4.5);
}

TEST(Hashtable, TableAtTheLastSizeRefusesRatherThanOverrunning) {
  IntTable table;
  table.primeIndex = kPrimeCount - 1;  // pretend no larger size is left
  std::vector<IntKey> keys(3203);
  std::vector<int> values(3203);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3203; ++i) {
    // Steps k and 3203 - k square to the same slot, which leaves 1 + 3202 / 2 = 1602 distinct
    // slots. The first 1602 keys fill them, and each later insert has to give up without storing
    // anything.
    keys[i].value = i * 3203;  // every key starts at slot 0
    values[i] = i;
    table.insert(&keys[i], &values[i]);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table.tableSize, 3203);
  // Quadratic probing from one slot reaches (size + 1) / 2 distinct slots.
  EXPECT_EQ(table.numEntries, 1602);
  for (int i = 0; i < 3203; ++i) {
    int* v = table.retrieve(&keys[i]);
    if (i < 1602) {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i);
    } else {
      EXPECT_EQ(v, nullptr) << i;
    }
  }
}

TEST(CharPtrKey, HashesOfTheParameterNames) {
  CharPtrKey prob("probOfMatch"), err("errorThreshold"), empty("");
  EXPECT_EQ(hashCharPtrKey(&prob), 282795);
  EXPECT_EQ(hashCharPtrKey(&err), 381225);
  EXPECT_EQ(hashCharPtrKey(&empty), 0);
  NameTable table;
  EXPECT_EQ(table.find(&prob), 931);
  EXPECT_EQ(table.find(&err), 68);
}

TEST(CharPtrKey, EqualityComparesWholeTexts) {
  CharPtrKey a("probOfMatch"), b("probOfMatch"), prefix("probOf"), longer("probOfMatchX");
  EXPECT_TRUE(CharPtrKeyEquals(&a, &b));
  EXPECT_FALSE(CharPtrKeyEquals(&a, &prefix));
  EXPECT_FALSE(CharPtrKeyEquals(&a, &longer));
}

TEST(CharPtrKey, LongNamesAreCutTo2047Characters) {
  const std::string base(2047, 'q');
  // The temporary strings are gone after this declaration, so each key must hold its own copy of
  // the text. The longer name loses its tail and equals the exact one, while 2046 characters
  // remain a different key.
  CharPtrKey exact(base.c_str()), longer((base + "tail").c_str()), shorter(base.substr(1).c_str());
  EXPECT_EQ(std::string(longer.text), base);
  EXPECT_TRUE(CharPtrKeyEquals(&exact, &longer));
  EXPECT_FALSE(CharPtrKeyEquals(&exact, &shorter));
  CharPtrKey none(nullptr);
  EXPECT_STREQ(none.text, "");
}

TEST(HoughKey, HashOfTheWorkedExample) {
  HoughKey k{nullptr, 80, 160, 1, std::acos(-1.0) / 6};
  // 80 * 160 * 1 is 12800, and 1024 * pi / 6 truncates to 536. Their product times 4096 wraps to
  // -1962934272 in 32 bits, and the expected hash is its absolute value.
  EXPECT_EQ(hashHoughKey(&k), 1962934272);
}

// In the last case 512 * 1024 * 4096 is 2 to the 31st, which wraps to INT_MIN and has no positive
// counterpart in int. A hash can therefore be negative, and the table has to cope with that.
TEST(HoughKey, HashCases) {
  struct Case {
    double x, y, scale, orientation;
    int hash;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {80, 160, 1, 0, 0},                 // orientation bin 0
      {0, 160, 4, 1.5, 0},                // x bin 0
      {80, 0, 4, 1.5, 0},                 // y bin 0
      {1, 1, 1, 1.0 / 1024, 4096},        // p = q = 1
      {-1, 1, 1, 1.0 / 1024, 4096},       // negative product: absolute value
      {1, 1, inf, 1, 0},                  // not finite: contributes 0
      {3e9, 1, 1, 1.0 / 1024, 0},         // out of 32-bit range: contributes 0
      {1, 1, 512, 1, INT_MIN},            // the most negative value stays as it is
  };
  for (const Case& c : cases) {
    HoughKey k{nullptr, c.x, c.y, c.scale, c.orientation};
    EXPECT_EQ(hashHoughKey(&k), c.hash) << c.x << " " << c.y << " " << c.scale << " " << c.orientation;
  }
}

TEST(HoughKey, EqualityNeedsTheSameModelAndBins) {
  model m1(0), m2(1);
  HoughKey a{&m1, 80, 160, 1, 0.5}, b{&m2, 80, 160, 1, 0.5}, c{&m1, 80, 160, 1, 0.5};
  EXPECT_EQ(hashHoughKey(&a), hashHoughKey(&b));
  // The hash is the same for both models, so equality alone keeps their votes apart.
  EXPECT_FALSE(HoughKeyEquals(&a, &b));
  EXPECT_TRUE(HoughKeyEquals(&a, &c));
  c.yBin = 161;
  EXPECT_FALSE(HoughKeyEquals(&a, &c));
  HoughKey n1{&m1, 80, 160, std::nan(""), 0.5}, n2{&m1, 80, 160, std::nan(""), 0.5};
  // NaN equals nothing, itself included, so a key with a NaN bin cannot be found again.
  EXPECT_FALSE(HoughKeyEquals(&n1, &n2));
  EXPECT_FALSE(HoughKeyEquals(&n1, &n1));
}

TEST(HoughKey, AccumulatorSeparatesModelsAndTakesTheMostNegativeHash) {
  model m1(0), m2(1);
  HoughKey a{&m1, 80, 160, 1, 0.5}, b{&m2, 80, 160, 1, 0.5}, odd{&m1, 1, 1, 512, 1};
  std::vector<keypointPair*> va, vb, vodd;
  HoughTable table;
  table.insert(&a, &va);
  table.insert(&b, &vb);
  table.insert(&odd, &vodd);
  HoughKey probe{&m2, 80, 160, 1, 0.5};
  EXPECT_EQ(table.retrieve(&a), &va);
  EXPECT_EQ(table.retrieve(&probe), &vb);
  EXPECT_EQ(table.retrieve(&odd), &vodd);
  EXPECT_EQ(table.numEntries, 3);
}

// Key kinds as the engine stores and orders them: segmented, descending, case-insensitive,
// null, collated and signed keys.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Stores four small records under five keys and checks the order in which each key returns them.
// Row builds a 16-byte record, the fixture creates and opens a file whose definition gives each
// key different flags, and Order walks a key from first to last and collects the names. The tests
// share one position block, so a walk moves the current record that a later update would act on.
// Each test is run on both stores.
constexpr uint16_t kLength = 16;

// Record: name at 0 (8 bytes), signed 16-bit number at 8, code at 10 (6 bytes).
Bytes Row(const std::string& name, int16_t number, const std::string& code) {
  // Starting from blanks makes an empty code six blanks, the value that key 2 treats as null.
  Bytes record(kLength, ' ');
  PutText(record, 0, 8, name);
  record[8] = static_cast<uint8_t>(number);
  // The number is stored low byte first: 300 (0x012C) becomes 2C 01 and -3 becomes FD FF. The cast
  // to unsigned keeps the shift free of sign extension.
  record[9] = static_cast<uint8_t>(static_cast<uint16_t>(number) >> 8);
  PutText(record, 10, 6, code);
  return record;
}

std::string NameOf(const Got& got) {
  // A name that fills all 8 bytes has no blank to find, and substr then returns it whole.
  std::string name(got.data.begin(), got.data.begin() + 8);
  return name.substr(0, name.find(' '));
}

// A collating sequence that sorts digits after letters (weights: letters first).
Bytes DigitsLast() {
  Bytes sequence(265, 0);
  const char name[] = "DIGLAST";
  std::copy(name, name + 7, sequence.begin());
  for (int b = 0; b < 256; ++b) {
    uint8_t weight = static_cast<uint8_t>(b);
    if (b >= '0' && b <= '9') weight = static_cast<uint8_t>(0xE0 + (b - '0'));
    // The 256 weights start at offset 9, which with the table gives the 265 bytes. '0' gets 0xE0
    // and '9' gets 0xE9, above every letter; other bytes keep their own value as weight.
    sequence[9 + static_cast<std::size_t>(b)] = weight;
  }
  return sequence;
}

class KeysTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // KeyEntry positions count from 1, so position 9 is record offset 8. Six entries make five
    // keys because key 1 takes two segments.
    const Bytes definition = Definition(kLength, 5,
                                        {
                                            // 0: case-insensitive name, unique
                                            KeyEntry(1, 8, 0x0002 | 0x0400),
                                            // 1: number descending (signed), then code ascending;
                                            // duplicates (every key here is modifiable)
                                            KeyEntry(9, 2, 0x0003 | 0x0010 | 0x0040 | 0x0100, 1),
                                            KeyEntry(11, 6, 0x0003),
                                            // 2: code, null key on blanks
                                            KeyEntry(11, 6, 0x0003 | 0x0008, 0, ' '),
                                            // 3: code through the collating sequence
                                            KeyEntry(11, 6, 0x0003 | 0x0020),
                                            // 4: number, signed ascending
                                            KeyEntry(9, 2, 0x0003 | 0x0100, 1),
                                            DigitsLast(),
                                        });
    ASSERT_EQ(Create("keys.dat", definition), 0);
    ASSERT_EQ(Open("keys.dat", pos_), 0);
    // Insertion order matters: delta goes in before Charlie, and both have number 5, so key 4
    // returns them in that order.
    ASSERT_EQ(Insert(Row("delta", 5, "B1")), 0);
    ASSERT_EQ(Insert(Row("alpha", -3, "A2")), 0);
    ASSERT_EQ(Insert(Row("Charlie", 5, "")), 0);
    ASSERT_EQ(Insert(Row("bravo", 300, "AB")), 0);
  }

  int16_t Insert(const Bytes& record) { return Write(rmcall::kOpInsert, pos_, record, 0); }

  std::vector<std::string> Order(int16_t key) {
    std::vector<std::string> names;
    Got got = Get(rmcall::kOpGetFirst, pos_, key, std::string(64, ' '), kLength);
    // Any nonzero status ends the walk, so a failed read shows up as a list that is too short.
    while (got.status == 0) {
      names.push_back(NameOf(got));
      got = Get(rmcall::kOpGetNext, pos_, key, std::string(64, ' '), kLength);
    }
    return names;
  }

  Block pos_{};
};

TEST_P(KeysTest, EachKindOrdersAsItsFlagsSay) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Order(0), (Names{"alpha", "bravo", "Charlie", "delta"}));
  EXPECT_EQ(Order(1), (Names{"bravo", "Charlie", "delta", "alpha"}));  // 300, 5 "", 5 B1, -3
  EXPECT_EQ(Order(2), (Names{"alpha", "bravo", "delta"}));  // Charlie's blank code is left out
  // Blanks first, then AB < A2 < B1 when digits sort after letters.
  EXPECT_EQ(Order(3), (Names{"Charlie", "bravo", "alpha", "delta"}));
  // The sign flag decides this order: read as unsigned, -3 would be 65533 and come last.
  EXPECT_EQ(Order(4), (Names{"alpha", "delta", "Charlie", "bravo"}));  // -3, 5, 5, 300
}

TEST_P(KeysTest, CaseInsensitiveKeysFindAndRefuseAcrossCase) {
  std::string key = "CHARLIE ";
  const Got got = Get(rmcall::kOpGetEqual, pos_, 0, key, kLength);
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(NameOf(got), "Charlie");
  // Key 0 does not allow duplicates, and with case ignored "ALPHA" equals the stored "alpha".
  EXPECT_EQ(Insert(Row("ALPHA", 1, "ZZ")), 5);
}

TEST_P(KeysTest, SegmentedKeysAreSoughtByTheirWholeValue) {
  // The key buffer joins the segments in order: 2 bytes of number, low byte first, then 6 of code.
  std::string key(8, ' ');
  key[0] = 5;  // number 5, code "B1"
  key[1] = 0;
  key.replace(2, 6, "B1    ");
  Got got = Get(rmcall::kOpGetEqual, pos_, 1, key, kLength);
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(NameOf(got), "delta");
  got = Get(rmcall::kOpGetGreater, pos_, 1, key, kLength);  // greater: on to -3
  EXPECT_EQ(NameOf(got), "alpha");
}

TEST_P(KeysTest, ARecordLeavesAndJoinsANullKeyWhenUpdated) {
  std::string key = "Charlie ";
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos_, 0, key, kLength).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos_, Row("Charlie", 5, "C3"), 0), 0);
  EXPECT_EQ(Order(2), (std::vector<std::string>{"alpha", "bravo", "delta", "Charlie"}));
  key = "alpha   ";
  // Order has walked pos_ to the end of key 2, so the record must be fetched again before it can
  // be updated.
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos_, 0, key, kLength).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos_, Row("alpha", -3, ""), 0), 0);
  EXPECT_EQ(Order(2), (std::vector<std::string>{"bravo", "delta", "Charlie"}));
}

TEST_P(KeysTest, ANonModifiableKeyCannotChange) {
  ASSERT_EQ(Create("fixed.dat", Definition(kLength, 1, {KeyEntry(1, 8, 0)})), 0);
  Block pos{};
  ASSERT_EQ(Open("fixed.dat", pos), 0);
  ASSERT_EQ(Write(rmcall::kOpInsert, pos, Row("one", 1, "X"), 0), 0);
  // The insert leaves its record current, so no get is needed. Changing the name is refused, yet
  // the record stays current for the next update, which alters only bytes outside the key.
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, Row("two", 1, "X"), 0), 10);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, Row("one", 2, "Y"), 0), 0);
}

INSTANTIATE_ON_BOTH_STORES(KeysTest);

}  // namespace
}  // namespace recmgr::testing

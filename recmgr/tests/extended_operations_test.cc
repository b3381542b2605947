// Extended operations on the cursor, through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/descriptor_builder.h"
#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Offsets are byte positions in the history record, counted from 0. They must match where
// HistRecord puts Long1 and Text1, or the filter terms below compare other bytes.
constexpr uint16_t kLong1 = 221;
constexpr uint16_t kText1 = 6;

// Low byte first, the order in which the record stores its integers: Le(25, 4) gives 19 00 00 00
// in hex. `length` may be at most 8, since a shift by 64 or more is undefined.
Bytes Le(int64_t value, std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// One extended call's reply, unpacked. `positions` and `ids` run in parallel, one element for each
// entry; both stay empty when the status carries no entries.
struct Answer {
  int16_t status = -1;
  int16_t dataLen = 0;
  std::vector<uint32_t> positions;
  std::vector<std::string> ids;  // the first 6 bytes of each entry
  std::string key;
};

// Two handles on one file of six records: `pos_` does the scans, while `other_` starts without a
// position and competes for locks.
class ExtendedOpsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("ext.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("ext.dat", pos_), 0);
    ASSERT_EQ(Open("ext.dat", other_), 0);
    // A00001 .. A00006: Text1 "odd" or "even", Long1 10 .. 60.
    for (int i = 1; i <= 6; ++i) {
      ASSERT_EQ(Insert(pos_, HistRecord("A0000" + std::to_string(i), i % 2 ? "odd" : "even", "t",
                                        10 * i)),
                0);
    }
  }

  // One extended call with `descriptor` in a buffer of `capacity` bytes (the data length).
  static Answer Extended(int16_t op, Block& pos, const Bytes& descriptor, int16_t keyNum = 0,
                         std::size_t capacity = 1024) {
    Answer answer;
    // The same buffer carries the descriptor in and the entries out. The 0xEE fill keeps bytes the
    // engine never wrote from passing for zeros.
    Bytes data(capacity, 0xEE);
    std::copy(
        descriptor.begin(),
        descriptor.begin() + static_cast<std::ptrdiff_t>(std::min(descriptor.size(), capacity)),
        data.begin());
    answer.dataLen = static_cast<int16_t>(capacity);
    answer.key.assign(64, ' ');
    answer.status = Call(op, pos, data, answer.dataLen, answer.key, keyNum);
    // Only these statuses are read as a reply with entries: a count in 2 bytes, then for each
    // entry a 2-byte length, a 4-byte position and the data. After another status the buffer may
    // still hold the descriptor, which would be misread as entries.
    if (answer.status == 0 || answer.status == 9 || answer.status == 60 || answer.status == 84) {
      const std::size_t count = data[0] | (data[1] << 8);
      std::size_t at = 2;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        // The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24
        // does not fit an int.
        answer.positions.push_back(data[at + 2] | (data[at + 3] << 8) | (data[at + 4] << 16) |
                                   (static_cast<uint32_t>(data[at + 5]) << 24));
        answer.ids.emplace_back(
            data.begin() + static_cast<std::ptrdiff_t>(at + 6),
            data.begin() + static_cast<std::ptrdiff_t>(at + 6 + std::min<std::size_t>(length, 6)));
        at += 6 + length;
      }
      // The returned data length must end exactly after the last entry: two entries of 6 bytes
      // give 2 + 2 * (6 + 6) = 26, and no entries give 2.
      EXPECT_EQ(static_cast<std::size_t>(answer.dataLen), at);
    }
    return answer;
  }

  // With no terms every record examined qualifies, so the ids that come back show purely where the
  // scan started and stopped.
  static Bytes Ids(uint16_t wanted, uint16_t max = 0) {
    return DescriptorBuilder(wanted, max).Field(0, 6).Build();
  }

  Block pos_{};
  Block other_{};
};

using IdList = std::vector<std::string>;

TEST_P(ExtendedOpsTest, FiltersFromTheCurrentRecordUntilTheCount) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);  // A00001
  const Bytes above25 = DescriptorBuilder(2, 0).Term(1, kLong1, 2, Le(25, 4)).Field(0, 6).Build();
  // The current record is not examined again: the scan rejects A00002 (20), takes A00003 (30) and
  // A00004 (40), and stops at the count of 2.
  Answer a = Extended(rmcall::kOpGetNextExtended, pos_, above25);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.ids, (IdList{"A00003", "A00004"}));
  EXPECT_EQ(a.key.substr(0, 6), "A00004");  // the key of the last record examined
  const std::vector<uint32_t> positions = a.positions;
  a = Extended(rmcall::kOpGetNextExtended, pos_, above25);
  // The count is reached on the very last record, so this is still 0; the end of the file is
  // reported only by the next call.
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.ids, (IdList{"A00005", "A00006"}));
  a = Extended(rmcall::kOpGetNextExtended, pos_, above25);
  EXPECT_EQ(a.status, 9);
  EXPECT_TRUE(a.ids.empty());
  // Positions are those get position reports.
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos_, 0, "A00003" + std::string(58, ' ')).status, 0);
  const Got position = Get(rmcall::kOpGetPosition, pos_, 0);
  ASSERT_EQ(positions.size(), 2u);
  // Only the low two bytes are compared with the whole position, so this holds while the position
  // is below 65536.
  EXPECT_EQ(position.data[0] | (position.data[1] << 8), static_cast<int>(positions[0]));
}

TEST_P(ExtendedOpsTest, EndOfFileReturnsWhatWasFound) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);
  const Answer a =
      Extended(rmcall::kOpGetNextExtended, pos_,
               DescriptorBuilder(9, 0).Term(0, kText1, 1, {'o', 'd', 'd'}).Field(0, 6).Build());
  EXPECT_EQ(a.status, 9);
  // A00001 is odd too but is left out, being the current record when the scan begins.
  EXPECT_EQ(a.ids, (IdList{"A00003", "A00005"}));
  EXPECT_EQ(Get(rmcall::kOpGetNext, pos_, 0).status,
            9);  // the position is the last record examined: A00006
}

TEST_P(ExtendedOpsTest, ExamineLimitStopsAndLeavesThePositionThere) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);
  const Answer a =
      Extended(rmcall::kOpGetNextExtended, pos_,
               DescriptorBuilder(5, 2).Term(0, kText1, 1, {'o', 'd', 'd'}).Field(0, 6).Build());
  // Rejected records count towards the limit of 2: A00002 is examined and refused, A00003 examined
  // and taken, and the scan ends before the five wanted are found.
  EXPECT_EQ(a.status, 60);
  EXPECT_EQ(a.ids, IdList{"A00003"});
  const Got next = Get(rmcall::kOpGetNext, pos_, 0);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "A00004");
}

TEST_P(ExtendedOpsTest, BackwardsAndByPosition) {
  ASSERT_EQ(Get(rmcall::kOpGetLast, pos_, 0).status, 0);  // A00006
  EXPECT_EQ(Extended(rmcall::kOpGetPreviousExtended, pos_, Ids(2)).ids,
            (IdList{"A00005", "A00004"}));
  ASSERT_EQ(Get(rmcall::kOpStepFirst, pos_, 0).status, 0);  // step first: A00001
  EXPECT_EQ(Extended(rmcall::kOpStepNextExtended, pos_, Ids(3)).ids,
            (IdList{"A00002", "A00003", "A00004"}));
  // The step forwards ended on A00004, so the way back begins at A00003 and runs out after three
  // of the nine.
  EXPECT_EQ(Extended(rmcall::kOpStepPreviousExtended, pos_, Ids(9)).ids,
            (IdList{"A00003", "A00002", "A00001"}));
  EXPECT_EQ(Get(rmcall::kOpGetNext, pos_, 0).status, 8);  // a step leaves no key path
}

TEST_P(ExtendedOpsTest, WholeRecordsAndBuffersTooSmall) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);
  const Bytes whole = DescriptorBuilder(3, 0).Build();
  // The record length as data length cannot hold one entry: 22, nothing moves.
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, pos_, whole, 0, kHistLength).status, 22);
  // Room for two of three: those two, and the third comes with the next call.
  Answer a = Extended(rmcall::kOpGetNextExtended, pos_, whole, 0, 2 + 2 * (6 + kHistLength) + 100);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.ids, (IdList{"A00002", "A00003"}));
  // Getting A00004 proves that the record which did not fit was not passed over.
  a = Extended(rmcall::kOpGetNextExtended, pos_, Ids(1));
  EXPECT_EQ(a.ids, IdList{"A00004"});
}

TEST_P(ExtendedOpsTest, RefusedRequests) {
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, other_, Ids(1)).status, 8);  // no position yet
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);
  // The position was made through key 0, so going on through key 1 is refused; key 9 does not
  // exist in this file, which has keys 0 to 4.
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, pos_, Ids(1), 1).status, 7);
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, pos_, Ids(1), 9).status, 6);
  Bytes malformed = Ids(1);
  malformed[0] = 200;  // says longer than it is
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, pos_, malformed).status, 62);
  EXPECT_EQ(
      Extended(rmcall::kOpGetNextExtended, pos_, DescriptorBuilder(1, 0).Field(240, 2).Build())
          .status,
      62);
  // A00002 follows A00001, so none of the refusals above moved the position.
  EXPECT_EQ(Extended(rmcall::kOpGetNextExtended, pos_, Ids(1)).ids,
            IdList{"A00002"});  // nothing moved
}

TEST_P(ExtendedOpsTest, LockBiasLocksTheRecordsReturned) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 0).status, 0);
  // Both returned records stay locked, not just the last one, as the two refused gets below show.
  const Answer a = Extended(rmcall::kOpGetNextExtended + 400, pos_, Ids(2));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, other_, 0,
                "A00002" + std::string(58, ' '))
                .status,
            84);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, other_, 0,
                "A00003" + std::string(58, ' '))
                .status,
            84);
  // The other handle's scan stops at a record it cannot lock, with the ones before it.
  ASSERT_EQ(Get(rmcall::kOpGetFirst, other_, 0).status, 0);
  const Answer b = Extended(rmcall::kOpGetNextExtended + 200, other_, Ids(3));
  EXPECT_EQ(b.status, 84);
  // The first record after A00001 is A00002, already locked by `pos_`, so nothing comes before the
  // stop.
  EXPECT_TRUE(b.ids.empty());
}

TEST_P(ExtendedOpsTest, InsertExtendedIsAllOrNothing) {
  // The request holds a 2-byte count, then a 2-byte length and the bytes of each record.
  const auto batch = [](const std::vector<std::string>& ids) {
    Bytes out;
    DescriptorBuilder::U16(out, static_cast<uint16_t>(ids.size()));
    for (const std::string& id : ids) {
      DescriptorBuilder::U16(out, kHistLength);
      const Bytes record = HistRecord(id);
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  };
  // `data` is taken by value because the reply overwrites it; the copy is handed back with the
  // status. `length` goes in as the request's size and comes out as the reply's.
  const auto insert = [&](Bytes data, int16_t& length, std::string& key) {
    length = static_cast<int16_t>(data.size());
    key.assign(64, ' ');
    const int16_t status = Call(rmcall::kOpInsertExtended, pos_, data, length, key, 0);
    return std::make_pair(status, data);
  };
  int16_t length = 0;
  std::string key;
  // B00001 alone would be accepted; the duplicate A00003 after it makes the whole batch fail.
  EXPECT_EQ(insert(batch({"B00001", "A00003", "B00002"}), length, key).first, 5);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 0).size(),
            6u);  // the first one is not there either

  auto [status, out] = insert(batch({"B00001", "B00002"}), length, key);
  ASSERT_EQ(status, 0);
  // The reply is the count and one 4-byte position for each record, 10 bytes here.
  EXPECT_EQ(length, 2 + 2 * 4);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(key.substr(0, 6), "B00002");
  const Got position = Get(rmcall::kOpGetPosition, pos_, 0);  // the last one inserted is current
  // The second position starts at byte 6, after the count (2) and the first position (4).
  EXPECT_TRUE(std::equal(position.data.begin(), position.data.begin() + 4, out.begin() + 6));
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 0).size(), 8u);

  Bytes truncated = batch({"C00001"});
  // The last record is now one byte shorter than its length field says.
  truncated.pop_back();
  EXPECT_EQ(insert(truncated, length, key).first, 62);
}

// Each test above runs once per store, so the statuses and positions it expects must hold on both.
INSTANTIATE_ON_BOTH_STORES(ExtendedOpsTest);

}  // namespace
}  // namespace recmgr::testing

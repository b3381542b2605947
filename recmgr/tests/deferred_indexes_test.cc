// A first load into a file this process created builds the indexes of keys with duplicates
// once it ends; until then the committed file names them as still to build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/file_layout.h"

namespace recmgr::testing {
namespace {

const std::set<std::string> kKeyZeroOnly = {"key0"};

// Local files only: the test reads the local file's indexes and its marker directly.
class DeferredIndexesTest : public EngineFixture {
 protected:
  // Record n of a load: Text1 and Long1 scattered, so that key order is not insertion order.
  static Bytes LoadRecord(int n) {
    const int scattered = (n * 7919) % 101;
    return HistRecord("A" + std::to_string(10000 + n), "t" + std::to_string(scattered), "",
                      scattered - 50, n % 3);
  }

  // Commits the open group without ending the load: an unlocked update commits at once.
  void CommitThroughKeyZero(Block& pos, int n) {
    const std::string id = "A" + std::to_string(10000 + n);
    ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(id)).status, 0);
    ASSERT_EQ(Write(rmcall::kOpUpdate, pos, LoadRecord(n)), 0);
  }
};

TEST_F(DeferredIndexesTest, ALoadPutsOffDuplicateKeyIndexesUntilAReadThroughOne) {
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  constexpr int kRecords = 300;
  for (int n = 0; n < kRecords; ++n) ASSERT_EQ(Insert(pos, LoadRecord(n)), 0) << n;
  // The unique key keeps its index throughout: a duplicate is refused at once.
  EXPECT_EQ(Insert(pos, LoadRecord(7)), 5);
  ASSERT_NO_FATAL_FAILURE(CommitThroughKeyZero(pos, 0));

  CommittedLayout during = ReadCommittedLayout(Path("load.dat"));
  EXPECT_EQ(during.indexes, kKeyZeroOnly);
  EXPECT_EQ(during.deferred, "1 2 3 4");
  const CheckReport pending = CheckFile(Path("load.dat"));
  EXPECT_TRUE(pending.ok) << pending.detail;
  EXPECT_EQ(pending.records, static_cast<uint64_t>(kRecords));
  EXPECT_NE(pending.detail.find("still to build"), std::string::npos) << pending.detail;

  // Reading through key 3 ends the load: the indexes are built and committed first.
  std::vector<int32_t> long1;
  Got got = Get(rmcall::kOpGetFirst, pos, 3);
  while (got.status == 0) {
    int32_t value = 0;
    std::memcpy(&value, got.data.data() + 221, sizeof(value));
    long1.push_back(value);
    got = Get(rmcall::kOpGetNext, pos, 3);
  }
  EXPECT_EQ(got.status, 9);
  ASSERT_EQ(long1.size(), static_cast<std::size_t>(kRecords));
  // Unsigned order of the stored bytes: the negative values after the positive ones.
  EXPECT_TRUE(std::is_sorted(long1.begin(), long1.end(), [](int32_t a, int32_t b) {
    return static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
  }));
  CommittedLayout after = ReadCommittedLayout(Path("load.dat"));
  EXPECT_EQ(after.indexes, kAllHistoryIndexes);
  EXPECT_EQ(after.deferred, "");

  // Later inserts go into the built indexes; the file checks whole.
  ASSERT_EQ(Insert(pos, LoadRecord(kRecords)), 0);
  ASSERT_EQ(Close(pos), 0);
  const CheckReport closed = CheckFile(Path("load.dat"));
  EXPECT_TRUE(closed.ok) << closed.detail;
  EXPECT_EQ(closed.detail.find("still to build"), std::string::npos) << closed.detail;
  EXPECT_EQ(closed.records, static_cast<uint64_t>(kRecords + 1));
}

// A large load's journal is copied into the file beside the load, stretch by stretch, long
// before it reaches the size at which the writer checkpoints, and the closed file is whole, its
// journal folded in.
TEST_F(DeferredIndexesTest, ALargeLoadsJournalGoesIntoTheFileBesideTheLoad) {
  ASSERT_EQ(Create("large.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("large.dat", pos), 0);
  const std::string journal = Path("large.dat") + "-wal";
  constexpr std::uintmax_t kCopied = std::uintmax_t{32} << 20;
  // The writer's own checkpoint comes at 256 MiB of journal; the helper's from 64 MiB on.
  constexpr std::uintmax_t kLongBeforeTheWriters = std::uintmax_t{192} << 20;
  std::uintmax_t largestJournal = 0;
  int n = 0;
  // Far below the writer's checkpoint, the file itself holds records once a helper copied them.
  for (; n < 600000 && std::filesystem::file_size(Path("large.dat")) < kCopied; ++n) {
    const int scattered = (n * 7919) % 1009;
    ASSERT_EQ(Insert(pos, HistRecord(std::to_string(100000 + n), "t" + std::to_string(scattered),
                                     "", scattered, n % 3)),
              0)
        << n;
    if (n % 1000 == 0 && std::filesystem::exists(journal)) {
      largestJournal = std::max(largestJournal, std::filesystem::file_size(journal));
    }
  }
  EXPECT_GE(std::filesystem::file_size(Path("large.dat")), kCopied) << n << " records";
  EXPECT_LT(largestJournal, kLongBeforeTheWriters);
  EXPECT_EQ(ReadCommittedLayout(Path("large.dat")).deferred, "1 2 3 4");
  ASSERT_EQ(Close(pos), 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
  const CheckReport closed = CheckFile(Path("large.dat"));
  EXPECT_TRUE(closed.ok) << closed.detail;
  EXPECT_EQ(closed.records, static_cast<uint64_t>(n));
}

TEST_F(DeferredIndexesTest, OnlyAFirstLoadIntoAFileCreatedHerePutsThemOff) {
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("closed.dat", {"A00001", "A00002"}));
  EXPECT_EQ(ReadCommittedLayout(Path("closed.dat")).indexes, kAllHistoryIndexes);
  ASSERT_EQ(Create("elsewhere.dat", HistoryDefinition()), 0);

  StartEngine();  // another run of the program: it created neither file
  for (const char* name : {"closed.dat", "elsewhere.dat"}) {
    SCOPED_TRACE(name);
    Block pos{};
    ASSERT_EQ(Open(name, pos), 0);
    for (int n = 0; n < 20; ++n) ASSERT_EQ(Insert(pos, LoadRecord(n)), 0);
    ASSERT_NO_FATAL_FAILURE(CommitThroughKeyZero(pos, 0));
    const CommittedLayout layout = ReadCommittedLayout(Path(name));
    EXPECT_EQ(layout.indexes, kAllHistoryIndexes);
    EXPECT_EQ(layout.deferred, "");
    ASSERT_EQ(Close(pos), 0);
  }
}

TEST_F(DeferredIndexesTest, ResetAndTheBeginOfATransactionEndTheLoad) {
  for (const int16_t ending : {int16_t{28}, int16_t{19}}) {
    SCOPED_TRACE(ending);
    const std::string name = "ended" + std::to_string(ending) + ".dat";
    ASSERT_EQ(Create(name, HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(Open(name, pos), 0);
    for (int n = 0; n < 50; ++n) ASSERT_EQ(Insert(pos, LoadRecord(n)), 0);
    Block none{};
    ASSERT_EQ(Service(ending, none), 0);
    const CommittedLayout layout = ReadCommittedLayout(Path(name));
    EXPECT_EQ(layout.indexes, kAllHistoryIndexes);
    EXPECT_EQ(layout.deferred, "");
    if (ending == 19) {
      ASSERT_EQ(Service(rmcall::kOpEndTran, none), 0);
      ASSERT_EQ(Close(pos), 0);
    }
    EXPECT_TRUE(CheckFile(Path(name)).ok);
  }
}

}  // namespace
}  // namespace recmgr::testing

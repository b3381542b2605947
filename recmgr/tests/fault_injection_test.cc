// Faults injected on every commit path: for each path and each kind of fault, the Nth write,
// sync, truncate or read from the start of the path fails, for N over the whole run of the path
// (counted by a run without a fault). The call that meets it answers 18 or 2 (a create 25),
// never 0 with data lost; the files then reopen, pass the check, and hold everything committed
// before the path began.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <thread>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/faulty_vfs.h"

namespace recmgr::testing {
namespace {

constexpr uint16_t kRecordLength = 8;
constexpr int kBaseRecords = 20;  // committed in each file before a path begins
constexpr int kPathRecords = 5;   // inserted by a path into each file it writes
// At most this many values of N are tried for one path and kind of fault: all of them for a
// shorter run, else the first and last ten and the rest spread evenly between.
constexpr uint64_t kMaxTries = 40;

Bytes SmallDefinition() {
  return DefinitionBuilder(kRecordLength).Segment(1, 6, kKeyModifiable).Bytes();
}

// With a key that takes duplicates too: a first load into such a file builds its index at the end.
Bytes LoadDefinition() {
  return DefinitionBuilder(kRecordLength)
      .Segment(1, 6, kKeyModifiable)
      .Segment(7, 2, kKeyModifiable | kKeyDuplicates)
      .Bytes();
}

Bytes SmallRecord(int number) {
  char id[16];
  std::snprintf(id, sizeof id, "%06d", number % 1000000);
  Bytes record(kRecordLength, 'r');
  std::copy(id, id + 6, record.begin());
  return record;
}

std::string IdText(int number) {
  const Bytes record = SmallRecord(number);
  return std::string(record.begin(), record.begin() + 6);
}

// What a path leaves when it answers 0.
enum class Outcome {
  kInserted,      // its records are in the files it wrote
  kReplaced,      // file a was created anew, empty
  kIndexAdded,    // file a has a second key
  kIndexDropped,  // file a has one key left
};

class FaultInjectionTest;
using PathAction = int16_t (FaultInjectionTest::*)();

struct CommitPath {
  const char* name;
  PathAction action;
  Outcome outcome;
  int inserts = kPathRecords;  // records the path inserts into each file it writes
  bool twoFiles = false;       // it writes file b as well as file a
  bool withIndex = false;      // file a has a supplemental index before the path
  bool commitFirst = false;    // its records are committed before the fault is armed
  bool freshLoad = false;      // file a is new, its first load goes on in the path
};

// Test names carry the path's name rather than its bytes.
void PrintTo(const CommitPath& path, std::ostream* out) {
  *out << path.name;
}

struct FaultKind {
  FaultOp op;
  int error;
  bool lasting;
  const char* name;
};

const FaultKind kFaultKinds[] = {
    {FaultOp::kWrite, SQLITE_FULL, true, "write (disk full)"},
    {FaultOp::kSync, SQLITE_IOERR_FSYNC, false, "sync (I/O error)"},
    {FaultOp::kTruncate, SQLITE_IOERR_TRUNCATE, false, "truncate (I/O error)"},
    {FaultOp::kRead, SQLITE_IOERR_READ, false, "read (I/O error)"},
};

std::vector<uint64_t> TriesFor(uint64_t calls) {
  std::vector<uint64_t> tries;
  for (uint64_t n = 1; n <= calls; ++n) {
    const bool edge = n <= kMaxTries / 4 || n + kMaxTries / 4 > calls;
    const uint64_t middle = kMaxTries / 2;
    const bool spread = calls <= kMaxTries || (n % std::max<uint64_t>(1, calls / middle)) == 0;
    if (edge || spread) tries.push_back(n);
  }
  return tries;
}

class FaultInjectionTest : public EngineFixture, public ::testing::WithParamInterface<CommitPath> {
 protected:
  void SetUp() override {
    FaultyVfs::Install();
    EngineFixture::SetUp();
  }

  // Fresh files a and b holding the base records, committed and closed; then the path's own
  // preparation.
  void Prepare(const CommitPath& path) {
    StartEngine();
    for (const char* name : {"a.dat", "b.dat"}) {
      for (const char* suffix : {"", "-wal", "-shm", "-lck"}) {
        std::filesystem::remove(Path(name) + suffix);
      }
      const bool load = path.freshLoad && std::string(name) == "a.dat";
      ASSERT_EQ(Create(name, load ? LoadDefinition() : SmallDefinition()), 0);
      Block pos{};
      ASSERT_EQ(Open(name, pos), 0);
      for (int i = 0; i < kBaseRecords; ++i) ASSERT_EQ(Insert(pos, SmallRecord(i)), 0);
      if (load) {
        // The base records are committed (an unlocked update commits at once) while the load,
        // and the file's handle, go on into the path with the index still to build.
        ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(IdText(0))).status, 0);
        ASSERT_EQ(Write(rmcall::kOpUpdate, pos, SmallRecord(0)), 0);
        a_ = pos;
        continue;
      }
      if (path.withIndex && std::string(name) == "a.dat") {
        ASSERT_EQ(AddIndex(pos), 0);
      }
      ASSERT_EQ(Close(pos), 0);
    }
    if (path.commitFirst) {
      ASSERT_EQ(Open("a.dat", a_), 0);
      ASSERT_EQ(InsertPathRecords(a_, 0), 0);
      ASSERT_EQ(Service(rmcall::kOpBeginTran, a_),
                0);  // a transaction's begin commits the open group
      ASSERT_EQ(Service(rmcall::kOpAbortTran, a_), 0);
    }
  }

  static int16_t AddIndex(Block& pos) {
    Bytes entry = KeyEntry(7, 2, kKeyDuplicates | kKeyModifiable);
    auto length = static_cast<int16_t>(entry.size());
    entry.resize(768, ' ');
    std::string key;
    return Call(rmcall::kOpAddIndex, pos, entry, length, key, 0);
  }
  static int16_t DropIndex(Block& pos) {
    Bytes data(4, 0);
    int16_t length = 0;
    std::string key;
    return Call(rmcall::kOpDropIndex, pos, data, length, key, 1);
  }

  int16_t InsertPathRecords(Block& pos, int file) {
    int16_t first = 0;
    for (int i = 0; i < GetParam().inserts; ++i) {
      const int16_t status = Insert(pos, SmallRecord(1000 * (file + 1) + i));
      if (first == 0) first = status;
    }
    return first;
  }

  // The first status other than 0 among `statuses`.
  static int16_t First(std::initializer_list<int16_t> statuses) {
    for (const int16_t status : statuses) {
      if (status != 0) return status;
    }
    return 0;
  }

  // Polls until `done` holds (the flusher works in the background), for at most five seconds.
  template <class Done>
  static void WaitFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int16_t Stat(Block& pos) {
    return Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 1024).status;
  }

 public:
  // The paths. Each answers the first status other than 0 that one of its calls answered.
  int16_t GroupByCount() {
    const int16_t open = Open("a.dat", a_);
    return First({open, InsertPathRecords(a_, 0)});  // the last insert fills the group
  }
  int16_t GroupByAge() {
    const int16_t open = Open("a.dat", a_);
    const int16_t inserted = InsertPathRecords(a_, 0);
    // The flusher commits the group once it is old enough; the next call waits for it to finish
    // and answers its status.
    WaitFor([] { return FaultyVfs::Calls(FaultOp::kWrite) > 0 || FaultyVfs::Fired(); });
    return First({open, inserted, Stat(a_)});
  }
  int16_t CloseFile() {
    const int16_t open = Open("a.dat", a_);
    const int16_t inserted = InsertPathRecords(a_, 0);
    return First({open, inserted, Close(a_)});
  }
  int16_t WriteBoth() {
    const int16_t openA = Open("a.dat", a_);
    const int16_t openB = Open("b.dat", b_);
    return First({openA, openB, InsertPathRecords(a_, 0), InsertPathRecords(b_, 1)});
  }
  int16_t Reset() {
    const int16_t written = WriteBoth();
    return First({written, Service(rmcall::kOpReset, a_)});
  }
  int16_t Stop() {
    const int16_t written = WriteBoth();
    return First({written, Service(rmcall::kOpStop, a_)});
  }
  int16_t TransactionOverTwoFiles() {
    const int16_t openA = Open("a.dat", a_);
    const int16_t openB = Open("b.dat", b_);
    const int16_t begun = Service(rmcall::kOpBeginTran, a_);
    const int16_t writtenA = InsertPathRecords(a_, 0);
    const int16_t writtenB = InsertPathRecords(b_, 1);
    return First({openA, openB, begun, writtenA, writtenB, Service(rmcall::kOpEndTran, a_)});
  }
  int16_t LoadThenClose() {  // file a was left open by Prepare, in its load
    const int16_t inserted = InsertPathRecords(a_, 0);
    return First({inserted, Close(a_)});  // the close builds the index the load put off
  }
  int16_t CreateAndReplace() { return Create("a.dat", SmallDefinition(), 0); }
  int16_t AddIndexPath() {
    const int16_t open = Open("a.dat", a_);
    return First({open, AddIndex(a_)});
  }
  int16_t DropIndexPath() {
    const int16_t open = Open("a.dat", a_);
    return First({open, DropIndex(a_)});
  }
  int16_t Checkpoint() {
    // The records went into the journal before the fault was armed; the flusher copies them
    // into the file once the file has been idle for a while, syncing the journal and the file.
    WaitFor([] { return FaultyVfs::Calls(FaultOp::kSync) >= 2 || FaultyVfs::Fired(); });
    return Stat(a_);
  }

 protected:
  std::vector<std::string> IdsOf(const std::string& name) {
    Block pos{};
    EXPECT_EQ(Open(name, pos), 0) << name;
    std::vector<std::string> ids = Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0);
    EXPECT_EQ(Close(pos), 0);
    return ids;
  }
  uint16_t KeysOf(const std::string& name) {
    Block pos{};
    EXPECT_EQ(Open(name, pos), 0) << name;
    Got got = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 1024);
    EXPECT_EQ(Close(pos), 0);
    return static_cast<uint16_t>(got.data[4] | (got.data[5] << 8));
  }

  // Runs the path once, with `fault` armed (or counting only), and checks what it left.
  // Returns the status it answered.
  int16_t RunPath(const Fault* fault, const std::string& trace) {
    SCOPED_TRACE(trace);
    const CommitPath& path = GetParam();
    Prepare(path);
    if (::testing::Test::HasFatalFailure()) return -1;
    if (fault != nullptr) {
      FaultyVfs::Arm(*fault);
    } else {
      FaultyVfs::Count();
    }
    const int16_t status = (this->*path.action)();
    FaultyVfs::Disarm();
    const bool create = path.outcome == Outcome::kReplaced;
    EXPECT_TRUE(status == 0 || status == 2 || status == 18 || (create && status == 25))
        << "status " << status;
    if (fault == nullptr) {
      EXPECT_EQ(status, 0);
    }

    StartEngine();  // everything closed, nothing failing any more
    for (const char* name : {"a.dat", "b.dat"}) {
      const CheckReport report = CheckFile(Path(name));
      EXPECT_TRUE(report.ok) << name << ": " << report.detail;
    }
    const std::vector<std::string> a = IdsOf("a.dat");
    const std::vector<std::string> b = IdsOf("b.dat");
    const std::set<std::string> inA(a.begin(), a.end());
    const std::set<std::string> inB(b.begin(), b.end());
    std::vector<std::string> base;
    for (int i = 0; i < kBaseRecords; ++i) base.push_back(IdText(i));
    EXPECT_EQ(b.size() >= base.size() && std::equal(base.begin(), base.end(), b.begin()), true)
        << "file b lost committed records";
    if (create) {
      // A create that fails leaves what was there.
      EXPECT_EQ(a, status == 0 ? std::vector<std::string>{} : base);
      return status;
    }
    EXPECT_TRUE(a.size() >= base.size() && std::equal(base.begin(), base.end(), a.begin()))
        << "file a lost committed records";
    const bool mustHold = status == 0 || path.commitFirst;
    if (path.outcome == Outcome::kInserted && mustHold) {
      for (int i = 0; i < path.inserts; ++i) {
        EXPECT_EQ(inA.count(IdText(1000 + i)), 1u) << "answered 0, record lost from a";
        if (path.twoFiles) {
          EXPECT_EQ(inB.count(IdText(2000 + i)), 1u) << "answered 0, record lost from b";
        }
      }
    }
    if (path.outcome == Outcome::kIndexAdded) {
      EXPECT_EQ(KeysOf("a.dat"), status == 0 ? 2 : 1);
    }
    if (path.outcome == Outcome::kIndexDropped) {
      EXPECT_EQ(KeysOf("a.dat"), status == 0 ? 1 : 2);
    }
    return status;
  }

  Block a_{};
  Block b_{};
};

TEST_P(FaultInjectionTest, EveryFaultIsAnsweredAndLosesNothingCommitted) {
  const CommitPath& path = GetParam();
  RunPath(nullptr, "without a fault");
  uint64_t calls[kFaultOpCount];
  for (int op = 0; op < kFaultOpCount; ++op) calls[op] = FaultyVfs::Calls(static_cast<FaultOp>(op));
  std::string figures;
  for (const FaultKind& kind : kFaultKinds) {
    const uint64_t total = calls[static_cast<int>(kind.op)];
    int answered = 0;
    int fired = 0;
    const std::vector<uint64_t> tries = TriesFor(total);
    for (const uint64_t n : tries) {
      const Fault fault{kind.op, n, kind.error, kind.lasting};
      const int16_t status =
          RunPath(&fault, std::string(path.name) + ", " + kind.name + " #" + std::to_string(n));
      if (FaultyVfs::Fired()) ++fired;
      if (status != 0) ++answered;
      if (::testing::Test::HasFailure()) return;
    }
    figures += std::string(kind.name) + ": " + std::to_string(total) + " calls, " +
               std::to_string(tries.size()) + " tried, " + std::to_string(answered) +
               " answered with an error; ";
  }
  std::printf("%s: %s\n", path.name, figures.c_str());
}

const CommitPath kPaths[] = {
    {"GroupByCount", &FaultInjectionTest::GroupByCount, Outcome::kInserted, kGroupWrites},
    {"GroupByAge", &FaultInjectionTest::GroupByAge, Outcome::kInserted},
    {"Close", &FaultInjectionTest::CloseFile, Outcome::kInserted},
    {"Reset", &FaultInjectionTest::Reset, Outcome::kInserted, kPathRecords, true},
    {"Stop", &FaultInjectionTest::Stop, Outcome::kInserted, kPathRecords, true},
    {"TransactionOverTwoFiles", &FaultInjectionTest::TransactionOverTwoFiles, Outcome::kInserted,
     kPathRecords, true},
    {"CreateAndReplace", &FaultInjectionTest::CreateAndReplace, Outcome::kReplaced},
    {"AddIndex", &FaultInjectionTest::AddIndexPath, Outcome::kIndexAdded},
    {"DropIndex", &FaultInjectionTest::DropIndexPath, Outcome::kIndexDropped, kPathRecords, false,
     true},
    {"Checkpoint", &FaultInjectionTest::Checkpoint, Outcome::kInserted, kPathRecords, false, false,
     true},
    {"LoadThenClose", &FaultInjectionTest::LoadThenClose, Outcome::kInserted, kPathRecords, false,
     false, false, true},
};

INSTANTIATE_TEST_SUITE_P(CommitPaths, FaultInjectionTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<CommitPath>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace recmgr::testing

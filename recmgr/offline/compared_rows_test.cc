// The copy's one reading back both compares it with its source and checks it: a copy that
// differs from the source in any record, or that holds a record its own keys or checksum
// disagree with, is refused, and says which.
#include "recmgr/offline/compared_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recmgr/format/file_format.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/testing/history_file.h"

namespace recmgr::testing {
namespace {

// One record with its stored checksum and columns held apart from its bytes, so a test can make
// them disagree. The columns run parallel to the layout's keys, nullopt standing for a null one.
struct StoredRow {
  int64_t id = 0;
  std::vector<uint8_t> data;
  int64_t checksum = 0;
  std::vector<std::optional<std::string>> columns;
};

// A file's rows held in memory, each key's index holding an entry per non-null column.
class MemoryRows final : public FileRows {
 public:
  MemoryRows(const FileLayout& layout, std::vector<StoredRow> rows) : rows_(std::move(rows)) {
    layout_ = layout;
  }
  // The accessors index rows_ with at_ unchecked, so they may be called only after this has
  // returned kStatusOk.
  Status Next() override { return ++at_ < rows_.size() ? kStatusOk : kStatusEndOfFile; }
  int64_t id() const override { return rows_[at_].id; }
  std::span<const uint8_t> data() const override { return rows_[at_].data; }
  std::optional<int64_t> checksum() const override { return rows_[at_].checksum; }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override {
    // Bound by reference because the returned span points into the string; a local copy would be
    // gone by the time the caller read it.
    const std::optional<std::string>& column = rows_[at_].columns[key];
    if (!column) return std::nullopt;
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(column->data()),
                                    column->size());
  }
  Status ProbeIndex(std::size_t key, IndexProbe& out) override {
    out = {};
    out.present = true;
    // Counted from the rows themselves, wherever the reading stands, so the entry count agrees
    // with the columns even after a case has changed them.
    for (const StoredRow& row : rows_) out.entries += row.columns[key] ? 1 : 0;
    return kStatusOk;
  }

 private:
  std::vector<StoredRow> rows_;
  // The largest size_t, so that the first increment wraps to 0. With three rows Next gives 0, 1
  // and 2, then 3 ends the reading.
  std::size_t at_ = static_cast<std::size_t>(-1);
};

FileLayout HistoryLayout() {
  FileLayout layout;
  const std::vector<uint8_t> definition = HistoryDefinition();
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(ParseFileDefinition(definition, layout.def), kStatusOk);
  for (std::size_t k = 0; k < layout.def.keys.size(); ++k) {
    layout.serials.push_back(static_cast<int64_t>(k));
  }
  // The serials run from 0 to one less than their count, so the count itself is the lowest next
  // serial above them all.
  layout.meta = {{std::string(catalog::kMetaNextSerial), std::to_string(layout.serials.size())}};
  return layout;
}

// A record as a store holds it: its checksum and key columns made from its bytes.
StoredRow Stored(const FileLayout& layout, int64_t id, const std::string& name) {
  // The checksum and columns below are computed with this id, so a row for another position is
  // made by calling this again, not by editing row.id.
  StoredRow row{id, HistRecord(name, "T" + name), 0, {}};
  row.checksum = RecordChecksum(id, row.data);
  for (const KeyDef& key : layout.def.keys) {
    std::string column;
    const bool present = StoredKeyColumn(layout.def, key, row.data, id, column);
    row.columns.push_back(present ? std::optional<std::string>(column) : std::nullopt);
  }
  return row;
}

// The cases split between the two halves of the verification. Rows rebuilt with Stored agree with
// themselves, so the comparison with the source has to catch them. The altered checksum and key
// column leave id and bytes equal to the source's, so there the check has to.
TEST(ComparedRows, ACopyIsTakenOnlyWhenEveryRecordIsTheSourcesAndChecks) {
  const FileLayout layout = HistoryLayout();
  // The gap between 2 and 5 lets a case move the last record to 4 with the positions still
  // ascending.
  const std::vector<StoredRow> source = {Stored(layout, 1, "A00001"), Stored(layout, 2, "A00002"),
                                         Stored(layout, 5, "A00005")};
  struct Case {
    const char* what;
    void (*change)(std::vector<StoredRow>&, FileLayout&);
    const char* fault;  // "" for none
  };
  const Case cases[] = {
      {"the same rows", [](std::vector<StoredRow>&, FileLayout&) {}, ""},
      {"a byte of a record differs (its checksum and columns made anew from it)",
       [](std::vector<StoredRow>& rows, FileLayout& l) { rows[1] = Stored(l, 2, "A00009"); },
       "record 2 of the source is not in the copy at its position"},
      {"a record at another position",
       [](std::vector<StoredRow>& rows, FileLayout& l) { rows[2] = Stored(l, 4, "A00005"); },
       "record 5 of the source is not in the copy at its position"},
      {"a record missing", [](std::vector<StoredRow>& rows, FileLayout&) { rows.pop_back(); },
       "the copy has fewer records than the source (2 matched)"},
      {"a record more",
       [](std::vector<StoredRow>& rows, FileLayout& l) { rows.push_back(Stored(l, 6, "A00006")); },
       "the copy has more records than the source (3 matched)"},
      {"a stored checksum wrong",
       [](std::vector<StoredRow>& rows, FileLayout&) { ++rows[0].checksum; },
       "record 1: checksum does not match its bytes"},
      {"a stored key column wrong",
       [](std::vector<StoredRow>& rows, FileLayout&) { rows[2].columns[1]->back() ^= 1; },
       "record 5: key 1 disagrees with its bytes"},
      {"a meta row differs",
       [](std::vector<StoredRow>&, FileLayout& l) {
         // Added to the copy alone, past the source's single meta row, so the name in the message
         // comes from the copy's side.
         l.meta.emplace_back(std::string(catalog::kMetaExtension), "SIDE.EXT");
       },
       "the copy's extension differs from the source's"},
  };
  for (const Case& c : cases) {
    // Rows and layout are copied afresh for each case because change edits them in place, and the
    // readers are built anew because a MemoryRows can't be rewound.
    std::vector<StoredRow> copied = source;
    FileLayout copyLayout = layout;
    c.change(copied, copyLayout);
    MemoryRows from(layout, source);
    MemoryRows to(copyLayout, copied);
    uint64_t read = 0;
    const std::string fault =
        CompareAndCheckRows(from, to, [&read](uint64_t done) { read = done; });
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "") << c.what;
      EXPECT_EQ(read, source.size()) << c.what;
    } else {
      // A search rather than equality, because a fault found by the check comes wrapped in a
      // longer sentence.
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
    }
  }
}

}  // namespace
}  // namespace recmgr::testing

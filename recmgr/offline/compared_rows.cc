/*
 * Verifies a copied file against its source in a single pass over both. The layouts are compared
 * first, and a difference there returns before any record is read. Then the copy goes to CheckRows
 * inside a FileRows whose Next also advances the source, so the checker's own reading drives the
 * comparison. A difference found that way fails Next and is kept aside, to be returned ahead of
 * the checker's report. Nothing here rewinds, so both readers must arrive standing before their
 * first record.
 */
#include "recmgr/offline/compared_rows.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "recmgr/format/file_format.h"
#include "recmgr/offline/check_rows.h"

namespace recmgr {
namespace {

std::vector<std::pair<std::string, std::string>> TravellingMeta(const FileLayout& layout) {
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& row : layout.meta) {
    if (TravelsWithACopy(row.first)) meta.push_back(row);
  }
  return meta;
}

// What differs between the two layouts, "" when nothing does.
std::string LayoutDifference(const FileLayout& a, const FileLayout& b) {
  // Equal key counts are settled here, which keeps b's index in range in the loop below.
  bool sameKeys = a.serials == b.serials && a.def.keys.size() == b.def.keys.size();
  for (std::size_t k = 0; sameKeys && k < a.def.keys.size(); ++k) {
    sameKeys = a.def.keys[k].supplemental == b.def.keys[k].supplemental;
  }
  if (!sameKeys) return "the copy's keys differ from the source's";
  const auto metaA = TravellingMeta(a);
  const auto metaB = TravellingMeta(b);
  if (metaA == metaB) return {};
  std::string which = "a row";
  for (std::size_t i = 0; i < std::max(metaA.size(), metaB.size()); ++i) {
    if (i >= metaA.size() || i >= metaB.size() || metaA[i] != metaB[i]) {
      // The source's row names the difference unless the source has run out, so a row inserted
      // early in the copy is reported under the name of the source row it displaced.
      which = i < metaA.size() ? metaA[i].first : metaB[i].first;
      break;
    }
  }
  return "the copy's " + which + " differs from the source's";
}

// The copy's rows as the check reads them, each step reading the source's next record too: a
// difference ends the reading, with `mismatch` saying what it was.
class ComparedRows final : public FileRows {
 public:
  ComparedRows(FileRows& source, FileRows& copy) : source_(source), copy_(copy) {
    layout_ = copy.layout();
  }

  Status Next() override {
    const Status left = source_.Next();
    const Status right = copy_.Next();
    for (const auto& [status, rows, shown] :
         {std::tuple{left, &source_, "the source"}, std::tuple{right, &copy_, "the copy"}}) {
      if (status != kStatusOk && status != kStatusEndOfFile) {
        return Differ(status, std::string("reading back ") + shown + ": " + rows->why());
      }
    }
    // Here each status is ok or end of file, so unequal means one side ended first. With three
    // source records and two copied, the third step has left ok and right at the end: "fewer", 2
    // matched.
    if (left != right) {
      return Differ(kStatusIoError,
                    std::string("the copy has ") + (left == kStatusOk ? "fewer" : "more") +
                        " records than the source (" + std::to_string(matched_) + " matched)");
    }
    if (left == kStatusEndOfFile) return left;
    const std::span<const uint8_t> bytesA = source_.data();
    const std::span<const uint8_t> bytesB = copy_.data();
    // The four-iterator std::equal compares lengths too, so a shortened record with a matching
    // start still differs.
    if (source_.id() != copy_.id() ||
        !std::equal(bytesA.begin(), bytesA.end(), bytesB.begin(), bytesB.end())) {
      return Differ(kStatusIoError, "record " + std::to_string(source_.id()) +
                                        " of the source is not in the copy at its position");
    }
    ++matched_;
    return kStatusOk;
  }
  int64_t id() const override { return copy_.id(); }
  std::span<const uint8_t> data() const override { return copy_.data(); }
  std::optional<int64_t> checksum() const override { return copy_.checksum(); }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override {
    return copy_.keyColumn(key);
  }
  Status ProbeIndex(std::size_t key, IndexProbe& out) override {
    const Status status = copy_.ProbeIndex(key, out);
    why_ = copy_.why();
    return status;
  }
  const std::string& mismatch() const { return mismatch_; }

 private:
  // The text is stored twice because ProbeIndex overwrites why_, while mismatch_ must last until
  // CompareAndCheckRows reads it.
  Status Differ(Status status, std::string what) {
    mismatch_ = std::move(what);
    why_ = mismatch_;
    return status;
  }

  FileRows& source_;
  FileRows& copy_;
  uint64_t matched_ = 0;
  std::string mismatch_;
};

}  // namespace

// CopyFile strips its layout by this same test, so a row dropped in copying is not reported as a
// difference.
bool TravelsWithACopy(std::string_view name) {
  return name != catalog::kMetaDeferredIndexes;
}

std::string CompareAndCheckRows(FileRows& source, FileRows& copy,
                                const std::function<void(uint64_t)>& onRecord) {
  if (std::string difference = LayoutDifference(source.layout(), copy.layout());
      !difference.empty()) {
    return difference;
  }
  ComparedRows compared(source, copy);
  const CheckReport check = CheckRows(compared, onRecord);
  if (!compared.mismatch().empty()) return compared.mismatch();
  if (!check.ok) {
    // The first record at fault is named, as the check names it.
    return "the copy does not check: " + check.detail +
           (check.problems.empty() ? "" : " (" + check.problems.front() + ")");
  }
  return {};
}

}  // namespace recmgr

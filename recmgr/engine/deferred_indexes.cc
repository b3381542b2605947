// OpenFile: indexes put off by a load, built by sorting once it ends.
//
// Inserting a record into a file puts one entry into every key's index, and the entries of keys
// with scattered values land on pages all over their indexes; built once from every record, by
// sorting, each index is written in order, page after page. Keys without duplicates keep their
// index throughout, so that an insert that would duplicate one is refused at once (5); the
// indexes of keys with duplicates can never refuse a record, and are the ones put off.
//
// The marker row goes in with the group that drops the indexes, and goes out with the
// transaction that builds them, so every committed state of the file is either complete or
// names what it lacks; a record's key columns are written either way.
#include <algorithm>
#include <string>

#include "recmgr/engine/open_file.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/status.h"

namespace recmgr {
namespace {

std::string SerialList(const std::vector<int64_t>& serials) {
  std::string text;
  for (const int64_t serial : serials) {
    if (!text.empty()) text += ' ';
    text += std::to_string(serial);
  }
  return text;
}

}  // namespace

Status OpenFile::LoadDeferredIndexes() {
  std::string text;
  bool found = false;
  if (const Status status = GetMeta(catalog::kMetaDeferredIndexes, text, found);
      status != kStatusOk) {
    return status;
  }
  if (!found) {
    deferred_.clear();
    return kStatusOk;
  }
  if (ParseDeferredIndexes(text, deferred_) != kStatusOk) return kStatusIoError;
  // Only keys the file has, and only keys with duplicates, can have been put off.
  for (const int64_t serial : deferred_) {
    const auto at = std::find(serials_.begin(), serials_.end(), serial);
    if (at == serials_.end() ||
        !def_.keys[static_cast<std::size_t>(at - serials_.begin())].duplicates) {
      return kStatusIoError;
    }
  }
  return kStatusOk;
}

bool OpenFile::MayDeferIndexes() const {
  // Nothing was ever written: no position handed out, none stored.
  return mayDefer_ && !defersIndexes_ && deferred_.empty() && groupOpen_ && !heldByTransaction &&
         nextId_ == 1 && storedHighWater_ == 0;
}

Status OpenFile::DeferIndexes() {
  mayDefer_ = false;  // one load per file
  std::vector<int64_t> serials;
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    if (def_.keys[k].duplicates) serials.push_back(serials_[k]);
  }
  if (serials.empty()) return kStatusOk;
  ResetScans();
  // The marker first: should a drop fail, it names an index that is still there, which the
  // build leaves as it is.
  const std::string marker = SerialList(serials);
  if (const Status status =
          PutMeta(catalog::kMetaDeferredIndexes,
                  {reinterpret_cast<const uint8_t*>(marker.data()), marker.size()});
      status != kStatusOk) {
    return status;
  }
  deferred_ = serials;
  defersIndexes_ = true;
  for (const int64_t serial : serials) {
    if (const Status status = store_->DropKeyIndex(serial); status != kStatusOk) return status;
  }
  writerCache_ = true;  // the load keeps the smaller cache; the build needs room beside it
  ++generation_;
  return store_->TuneForLoad();
}

bool OpenFile::DefersIndex(std::size_t key) const {
  if (!defersIndexes_) return false;
  if (key == std::string::npos) return true;
  return std::find(deferred_.begin(), deferred_.end(), serials_[key]) != deferred_.end();
}

Status OpenFile::ReadyToReadThrough(std::size_t key) {
  return DefersIndex(key) ? FinishLoad() : kStatusOk;
}

Status OpenFile::FinishLoad(bool interruptedToo) {
  if (const Status status = CommitGroup(); status != kStatusOk) return status;
  if (deferred_.empty() || fileReadOnly_ || (!defersIndexes_ && !interruptedToo)) return kStatusOk;
  if (lostCommit_ != kStatusOk) return lostCommit_;
  defersIndexes_ = false;  // built now, or by a write after the next open
  buildOnWrite_ = false;
  ResetScans();
  // A large load's pages go into the file first, so that the build's start the journal afresh
  // and it never holds both.
  store_->Checkpoint(true);
  if (const Status status = store_->TuneForBuild(true); status != kStatusOk) return status;
  Status status = kStatusOk;
  while (!deferred_.empty() && status == kStatusOk) status = BuildFirstDeferredIndex();
  ++generation_;
  // Back to a reader's settings; the next write raises the cache for scattered index pages.
  // Only a cache size and a thread count: a failure to set them back loses nothing.
  static_cast<void>(store_->TuneForBuild(false));
  writerCache_ = false;
  if (status != kStatusOk) return status;
  walToCheckpoint_ = true;
  lastCommit_ = Clock::now();
  return kStatusOk;
}

Status OpenFile::BuildFirstDeferredIndex() {
  // Each index in a transaction of its own that also takes it off the marker: the journal of
  // the ones built is copied into the file while the next one builds, and a crash between two
  // leaves the rest named for the next writer. Only keys with duplicates are ever put off (a
  // marker naming another is refused at open).
  if (const Status begun = BeginTransaction(); begun != kStatusOk) return begun;
  const std::vector<int64_t> rest(deferred_.begin() + 1, deferred_.end());
  const std::string marker = SerialList(rest);
  Status status = store_->CreateKeyIndex(deferred_.front(), true, true);
  if (status == kStatusOk) {
    status = rest.empty()
                 ? DeleteMeta(catalog::kMetaDeferredIndexes)
                 : PutMeta(catalog::kMetaDeferredIndexes,
                           {reinterpret_cast<const uint8_t*>(marker.data()), marker.size()});
  }
  if (status == kStatusOk) status = CommitTransaction();
  if (status != kStatusOk) {
    RollbackTransaction();
    return status;
  }
  deferred_ = rest;
  return kStatusOk;
}

Clock::time_point OpenFile::FinishLoadIfPaused(Clock::time_point now, Status& status) {
  status = kStatusOk;
  if (!defersIndexes_ || groupOpen_ || heldByTransaction || lostCommit_ != kStatusOk) {
    return Clock::time_point::max();
  }
  if (now - lastCommit_ < kLoadPause) return lastCommit_ + kLoadPause;
  status = FinishLoad();
  return Clock::time_point::max();
}

}  // namespace recmgr

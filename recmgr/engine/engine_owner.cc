// Owner names: set, clear, and the check at open. Only the hash of a name is ever stored.
#include "recmgr/engine/engine.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/owner.h"
#include "recmgr/format/status.h"

namespace recmgr {
namespace {

// These values arrive in keyNum and are stored as one digit character, so mode 1 is kept as the
// text "1". CheckOwnerAtOpen compares against that same form.
constexpr uint8_t kModeNeededForAll = 0;
constexpr uint8_t kModeReadOnlyWithout = 1;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The name takes up the first dataLen bytes of the data buffer. first() requires that length to
// lie between 0 and the buffer's size.
owner::SecretBytes NameIn(const CallArgs& args) {
  return owner::OwnerNameFrom(args.data.first(static_cast<std::size_t>(args.dataLen)));
}

}  // namespace

// Ends in one of three ways for a file with an owner: a matching name marks the handle verified
// whatever the mode, a missing or wrong name under mode 1 makes the handle read-only, and anything
// else refuses the open.
Status Engine::CheckOwnerAtOpen(Handle& handle, const CallArgs& args) {
  OpenFile& file = *handle.file;
  std::string stored;
  bool found = false;
  if (const Status status = file.GetMeta(catalog::kMetaOwner, stored, found); status != kStatusOk) {
    return status;
  }
  if (!found) return kStatusOk;  // a name given for a file without owner is ignored
  std::string mode;
  bool modeFound = false;
  if (const Status status = file.GetMeta(catalog::kMetaOwnerMode, mode, modeFound);
      status != kStatusOk) {
    return status;
  }
  const owner::SecretBytes name = NameIn(args);
  if (!name.empty() && owner::OwnerNameMatches(stored, name.view())) {
    handle.ownerVerified = true;
    return kStatusOk;
  }
  // A missing mode entry, or text other than "1", falls through to the refusal, so a file whose
  // mode is unclear is treated as needing the name.
  if (modeFound && mode == std::string(1, static_cast<char>('0' + kModeReadOnlyWithout))) {
    handle.readOnly = true;
    return kStatusOk;
  }
  return kStatusOwnerWrong;
}

// Takes the mode from keyNum and the name from the data buffer. Every check, and the hashing,
// comes before StartWrite, so a refused call has begun no write.
Status Engine::SetOwnerOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  // Modes 2 and 3 also ask for the records to be encrypted on disk, which we do not offer.
  if (args.keyNum != kModeNeededForAll && args.keyNum != kModeReadOnlyWithout) {
    return kStatusNotAllowed;
  }
  OpenFile& file = *handle->file;
  std::string stored;
  bool found = false;
  if (const Status status = file.GetMeta(catalog::kMetaOwner, stored, found); status != kStatusOk) {
    return status;
  }
  // Even a verified handle cannot replace a name directly: it has to be cleared first.
  if (found) return kStatusOwnerAlreadySet;
  const owner::SecretBytes name = NameIn(args);
  if (name.empty()) return kStatusOwnerWrong;
  const std::optional<std::string> hash = owner::HashOwnerName(name.view());
  if (!hash) return kStatusIoError;

  if (const Status status = StartWrite(handle->file); status != kStatusOk) return status;
  const std::string mode(1, static_cast<char>('0' + args.keyNum));
  // Hash and mode go into the same write, because an open reads them as a pair.
  Status status = file.PutMeta(catalog::kMetaOwner, Bytes(*hash));
  if (status == kStatusOk) status = file.PutMeta(catalog::kMetaOwnerMode, Bytes(mode));
  if (status != kStatusOk) return status;
  handle->ownerVerified = true;  // the handle that set the name knows it
  return file.EndWrite();
}

// Relies on ownerVerified, which this handle got either from CheckOwnerAtOpen or from setting the
// name itself. A file without an owner answers 0 before the handle's rights are looked at.
Status Engine::ClearOwnerOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  std::string stored;
  bool found = false;
  if (const Status status = file.GetMeta(catalog::kMetaOwner, stored, found); status != kStatusOk) {
    return status;
  }
  if (!found) return kStatusOk;  // nothing to clear
  if (!handle->ownerVerified) return kStatusOwnerWrong;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  if (const Status status = StartWrite(handle->file); status != kStatusOk) return status;
  // The hash entry alone decides whether a file has an owner. The mode goes in the same write, so
  // none is left behind without a name.
  Status status = file.DeleteMeta(catalog::kMetaOwner);
  if (status == kStatusOk) status = file.DeleteMeta(catalog::kMetaOwnerMode);
  if (status != kStatusOk) return status;
  return file.EndWrite();
}

}  // namespace recmgr

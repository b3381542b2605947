#include "recmgr/server/server_new_file.h"

#include <unistd.h>

#include "platform/names.h"
#include "recmgr/format/file_format.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/pg_copy_binary.h"
#include "recmgr/server/server_access.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/server/server_rows.h"

namespace recmgr {
namespace {

// The rows go by one COPY, sent in pieces of about this many bytes: the server stores each
// piece while the next one is made.
constexpr std::size_t kPieceBytes = 256 * 1024;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class ServerNewFile final : public NewFileWriter {
 public:
  // `why` says the server's own words, or with `named` also which server could not be reached.
  Status Connect(const ServerAddress& server, std::string& why, bool named) {
    link_.server = server;
    if (const Status status = db_.Connect(server); status != kStatusOk) {
      why = named ? ConnectFailureText(server, status, db_.lastError()) : db_.lastError();
      return status;
    }
    const std::optional<std::string> tableSet = NewTableSetName();
    if (!tableSet) {
      why = "the system gives no random bytes for a table set name";
      return kStatusCreateIoError;
    }
    link_.tableSet = *tableSet;
    // Only a tuning (the indexes are built from the whole table): a server that refuses it
    // builds them all the same, more slowly.
    const PgParam memory[] = {PgParam::Text(server_catalog::kWorkMemory),
                              PgParam::Text(server_catalog::kBuildMemory)};
    static_cast<void>(db_.Run(server_catalog::kSetWorkMemory, memory));
    return kStatusOk;
  }
  ~ServerNewFile() override {
    // Before the commit the server takes everything back with the connection; after it, the
    // tables are dropped unless the link that names them is in place.
    if (committed_ && !placed_)
      static_cast<void>(db_.Run(server_catalog::DropFile(link_.tableSet)));
  }

  Status Begin(const FileLayout& layout) override {
    const std::string& tableSet = link_.tableSet;
    layout_ = layout;
    Status status = db_.Run(server_catalog::kBegin);
    // The new file belongs to the database's owner, whoever makes it.
    if (status == kStatusOk) {
      if (const Status owner = BecomeFilesOwner(db_, why_); owner != kStatusOk) return owner;
    }
    if (status == kStatusOk) {
      status = db_.RunScript(server_catalog::CreateTables(tableSet, layout.serials));
    }
    const std::string putMeta = server_catalog::PutMeta(tableSet);
    auto put = [&](std::string_view name, std::span<const uint8_t> value) {
      if (status != kStatusOk) return;
      const PgParam params[] = {PgParam::Text(name), PgParam::Bytes(value)};
      status = db_.Run(putMeta, params);
    };
    const std::string format = FormatVersionText();
    put(server_catalog::kMetaApplication, Bytes(server_catalog::kApplicationText));
    put(server_catalog::kMetaFormat, Bytes(format));
    for (const auto& [name, value] : layout.meta) put(name, Bytes(value));
    const std::string insertKey = server_catalog::InsertKey(tableSet);
    for (std::size_t k = 0; k < layout.serials.size() && status == kStatusOk; ++k) {
      const PgParam params[] = {PgParam::Int64(static_cast<int64_t>(k)),
                                PgParam::Int64(layout.serials[k]),
                                PgParam::Int64(layout.def.keys[k].supplemental ? 1 : 0)};
      status = db_.Run(insertKey, params);
    }
    // The tables were made in this transaction: the rows can go in frozen.
    copySql_ = server_catalog::CopyRecords(tableSet, layout.serials, true);
    return Failed(status);
  }

  Status Add(int64_t id, std::span<const uint8_t> data, const std::vector<std::string>& columns,
             const std::vector<bool>& present, int64_t checksum) override {
    if (!copying_) {
      if (const Status status = db_.BeginCopyIn(copySql_); status != kStatusOk) {
        return Failed(status);
      }
      copying_ = true;
    }
    copy_.BeginRow(static_cast<int16_t>(columns.size() + 3));
    copy_.Int8(id);
    copy_.Bytes(data);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (present[k]) {
        copy_.Bytes(std::string_view(columns[k]));
      } else {
        copy_.Null();
      }
    }
    copy_.Int8(checksum);
    if (copy_.Piece().size() < kPieceBytes) return kStatusOk;
    // A piece that cannot be sent ends the COPY: the server says why.
    if (!db_.SendCopyData(copy_.Piece())) return EndCopy();
    copy_.Sent();
    return kStatusOk;
  }

  Status Finish() override {
    Status status = EndCopy();
    for (std::size_t k = 0; k < layout_.serials.size() && status == kStatusOk; ++k) {
      status = db_.Run(server_catalog::CreateKeyIndex(link_.tableSet, layout_.serials[k],
                                                      layout_.def.keys[k].duplicates, false));
    }
    if (status == kStatusOk) status = db_.Run(server_catalog::kCommit);
    committed_ = status == kStatusOk;
    return Failed(status);
  }

  Status ReadBack(std::unique_ptr<FileRows>& out, bool checkStorage) override {
    static_cast<void>(checkStorage);  // the mark and format are read at every open
    return OpenServerRows(link_, out, why_);
  }

  Status PlaceAt(const std::string& path) override {
    const std::string putMeta = server_catalog::PutMeta(link_.tableSet);
    const auto record = [&](const LinkIdentity& identity) {
      const std::string text = LinkIdentityText(identity);
      const PgParam params[] = {PgParam::Text(server_catalog::kMetaLink),
                                PgParam::Bytes(Bytes(text))};
      return db_.Run(putMeta, params);
    };
    // The link goes into place in one step; a link that cannot be written leaves no tables.
    if (const Status status = WriteLinkFile(path, link_, record); status != kStatusOk) {
      why_ = "cannot write the link file " + path + ": " + db_.lastError();
      return status;
    }
    placed_ = true;
    // Journals of a local file it replaced belonged to that file.
    ::unlink((path + std::string(platform::kJournalSuffix)).c_str());
    ::unlink((path + std::string(platform::kJournalIndexSuffix)).c_str());
    return kStatusOk;
  }

  std::string StoreText() const override { return ServerFileText(link_); }

  // What the server last said.
  std::string serverError() const { return db_.lastError(); }
  // The committed tables stay, unplaced: their link is handed back.
  LinkFile Keep() {
    placed_ = true;
    return link_;
  }

 private:
  Status EndCopy() {
    if (!copying_) return kStatusOk;
    copying_ = false;
    const Status status = db_.EndCopyIn(copy_.Finish());
    copy_.Clear();
    return Failed(status);
  }
  // 0 for 0; else 18 for a full disk, 46 for a role without the right, 25 for anything else,
  // with `why_`.
  Status Failed(Status status) {
    if (status == kStatusOk) return kStatusOk;
    const bool full = status == kStatusDiskFull;
    why_ = (full ? "the server's disk is full: " : "writing the new file on the server: ") +
           db_.lastError();
    return full || status == kStatusAccessDenied ? status : kStatusCreateIoError;
  }

  PgConnection db_;
  LinkFile link_;
  PgCopyBinary copy_;
  std::string copySql_;
  FileLayout layout_;
  bool copying_ = false;
  bool committed_ = false;
  bool placed_ = false;
};

}  // namespace

Status NewServerFile(const ServerAddress& server, std::unique_ptr<NewFileWriter>& out,
                     std::string& why) {
  auto writer = std::make_unique<ServerNewFile>();
  if (const Status status = writer->Connect(server, why, true); status != kStatusOk) return status;
  out = std::move(writer);
  return kStatusOk;
}

Status CreateServerFile(const ServerAddress& server, const FileDef& def, LinkFile& out,
                        std::string& why) {
  ServerNewFile writer;
  if (const Status status = writer.Connect(server, why, false); status != kStatusOk) return status;
  const FileLayout layout = NewFileLayout(def);
  Status status = writer.Begin(layout);
  if (status == kStatusOk) status = writer.Finish();
  if (status != kStatusOk) {
    // A refusal to make the file the owner's says so itself; otherwise the server's words.
    why = status == kStatusAccessDenied ? writer.why() : writer.serverError();
    return status;
  }
  out = writer.Keep();
  return kStatusOk;
}

}  // namespace recmgr

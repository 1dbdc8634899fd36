// MailService: forwards to the engine; attachments go through
// attachments.cpp.
#include "engine/engine.h"
#include "services/attachments.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {

#define ORVESTA_ENGINE()          \
  auto e = eng();                 \
  if (!e) return Fail(e.error()); \
  engine::Engine& en = **e

Result<std::vector<model::Folder>> MailService_Folders(const Context& ctx, const std::string& id) {
  ORVESTA_ENGINE();
  return en.Folders(ctx, id);
}

Status MailService_RefreshFolders(const Context&, const std::string& id) {
  ORVESTA_ENGINE();
  return en.RefreshFolders(id);
}

Result<model::ListPage> MailService_List(const Context& ctx, const model::ListRequest& req) {
  ORVESTA_ENGINE();
  return en.List(ctx, req);
}

Status MailService_Sync(const Context&, const std::string& id, const int64_t& folder) {
  ORVESTA_ENGINE();
  return en.SyncFolder(id, folder);
}

Status MailService_SetViewedFolder(const Context&, const std::string& id, const int64_t& folder) {
  ORVESTA_ENGINE();
  en.SetViewedFolder(id, folder);
  return {};
}

Result<int64_t> MailService_LoadOlder(const Context& ctx, const std::string& id, const int64_t& folder,
                                      const int64_t& count) {
  ORVESTA_ENGINE();
  return en.LoadOlder(ctx, id, folder, count);
}

Result<model::SenderLogo> MailService_SenderLogo(const Context& ctx, const std::string& sender) {
  ORVESTA_ENGINE();
  return en.SenderLogo(ctx, sender);
}

Result<model::Folder> MailService_CreateFolder(const Context& ctx, const std::string& id, const int64_t& parent,
                                               const std::string& name) {
  ORVESTA_ENGINE();
  return en.CreateFolder(ctx, id, parent, name);
}

Result<model::Folder> MailService_RenameFolder(const Context& ctx, const std::string& id, const int64_t& folder,
                                               const std::string& name) {
  ORVESTA_ENGINE();
  return en.RenameFolder(ctx, id, folder, name);
}

Status MailService_DeleteFolder(const Context& ctx, const std::string& id, const int64_t& folder) {
  ORVESTA_ENGINE();
  return en.DeleteFolder(ctx, id, folder);
}

Status MailService_ReorderFolders(const Context& ctx, const std::string& id, const FolderIDs& folders) {
  ORVESTA_ENGINE();
  return en.ReorderFolders(ctx, id, folders);
}

Status MailService_ResetFolderOrder(const Context& ctx, const std::string& id) {
  ORVESTA_ENGINE();
  return en.ResetFolderOrder(ctx, id);
}

Result<model::MessageDetail> MailService_Open(const Context& ctx, const model::MessageRef& ref,
                                              const bool& allowRemote) {
  ORVESTA_ENGINE();
  return en.Open(ctx, ref, allowRemote);
}

Result<std::string> MailService_RawSource(const Context& ctx, const model::MessageRef& ref) {
  ORVESTA_ENGINE();
  return en.RawSource(ctx, ref);
}

Status MailService_MarkRead(const Context& ctx, const Refs& refs, const bool& seen) {
  ORVESTA_ENGINE();
  return en.MarkRead(ctx, refs, seen);
}

Status MailService_SetFlagged(const Context& ctx, const Refs& refs, const bool& flagged) {
  ORVESTA_ENGINE();
  return en.SetFlagged(ctx, refs, flagged);
}

Status MailService_Delete(const Context& ctx, const Refs& refs) {
  ORVESTA_ENGINE();
  return en.Delete(ctx, refs);
}

Status MailService_EmptyTrash(const Context& ctx, const std::string& id, const int64_t& folder) {
  ORVESTA_ENGINE();
  return en.EmptyTrash(ctx, id, folder);
}

Status MailService_Move(const Context& ctx, const Refs& refs, const int64_t& folder) {
  ORVESTA_ENGINE();
  return en.Move(ctx, refs, folder);
}

Status MailService_Archive(const Context& ctx, const Refs& refs) {
  ORVESTA_ENGINE();
  return en.Archive(ctx, refs);
}

Result<model::SearchResult> MailService_Search(const Context& ctx, const model::SearchRequest& req) {
  ORVESTA_ENGINE();
  return en.Search(ctx, req);
}

Result<std::string> MailService_SaveAttachment(const Context& ctx, const model::PartRef& ref) {
  ORVESTA_ENGINE();
  auto part = en.Part(ctx, ref);
  if (!part) return Fail(part.error());
  return saveAttachment(ctx, ref, *part);
}

Status MailService_OpenAttachment(const Context& ctx, const model::PartRef& ref) {
  ORVESTA_ENGINE();
  auto part = en.Part(ctx, ref);
  if (!part) return Fail(part.error());
  return openAttachment(ctx, ref, *part);
}

#undef ORVESTA_ENGINE

}  // namespace orvesta::services

// Draft autosave. Each save uploads a new copy with a new Message-ID; the
// composer remembers, per compose request, the copies it queued and finds
// them by Message-ID among the cached messages of the Drafts folder once a
// sync brought them there. The next save then names one found copy for the
// upload to replace and queues the removal of the others; copies not found
// yet stay pending. A delivered send removes the reopened draft and every
// copy it can find, and gives up the others (below).
//
// A continued message (DraftRef) of the Drafts folder is replaced by the
// first save; one flagged \Draft in another folder stays where it is until
// the request is delivered or discarded, which remove it there.
//
// Discarding removes the continued message and every copy found. The copies
// a discard or a delivered send cannot find yet are given up: their uploads
// still queued leave the queue, and the others are removed once a sync of
// Drafts brings them into the cache. A save of a discarded request fails.
//
// A request id is never sent twice, so a sheet whose send failed goes on
// under a fresh id and lists the ids it had before in `Replaces`; the first
// save or send under the new id takes their tracks over, and with them the
// copies saved under the old ids.
#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "compose/compose.h"
#include "mime/build.h"
#include "model/errors.h"

namespace orvesta::compose {

std::string normMsgID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return ToLower(s);
}

Status Composer::SaveDraft(const Context& ctx, const model::ComposeRequest& in) {
  using namespace model;
  if (!d.EnqueueAppend) return Fail(NewError(CodeInternal, "compose: EnqueueAppend is not wired"));
  ComposeRequest req = in;
  TRY(Validate(&req, false));
  AccountConfig acct = account(req.AccountID).value_or(AccountConfig{});
  if (acct.ID.empty()) acct.ID = req.AccountID;

  if (auto st = saveAllowed(ctx, req.RequestID, acct.ID); !st) return st;

  const std::string generated = newMessageID(req.From.Addr);
  auto built = TRY(mime::Build(buildInput(ctx, req, generated, true)));
  const std::string message_id = built.MessageID.empty() ? generated : built.MessageID;

  std::lock_guard lock(draftMu);
  sweepUnwanted(ctx, acct);
  if (!TrimSpace(req.RequestID).empty() &&
      std::find(discarded.begin(), discarded.end(), req.RequestID) != discarded.end()) {
    d.Log->Debug("draft: save refused, the compose was discarded", {A("requestId", req.RequestID)});
    return Fail(fieldError(CodeInvalidInput, "requestId", "this message was discarded; it is not saved", acct.ID));
  }
  // A send admitted while the message was built: its clean-up has taken
  // or will take the track as it stands, so a copy queued now would stay.
  if (auto st = saveAllowed(ctx, req.RequestID, acct.ID); !st) return st;
  adoptDraftTracks(req);
  const draftPlan plan = planDraftSave(ctx, req, acct);
  TRY(appendDraft(ctx, built.Bytes, message_id, plan.replace_uid, acct));
  commitDraftSave(ctx, req, message_id, plan);
  return {};
}

Status Composer::Discard(const Context& ctx, const model::ComposeRequest& req) {
  using namespace model;
  const std::string account_id(TrimSpace(req.AccountID));
  if (account_id.empty()) return Fail(Invalid("accountId", "account is required"));
  AccountConfig acct = account(account_id).value_or(AccountConfig{});
  if (acct.ID.empty()) acct.ID = account_id;

  std::vector<MessageRef> remove;
  std::lock_guard lock(draftMu);
  std::vector<std::string> copies;
  if (!TrimSpace(req.RequestID).empty()) {
    adoptDraftTracks(req);
    if (auto it = drafts.find(req.RequestID); it != drafts.end()) {
      copies = std::move(it->second.pending);
      drafts.erase(it);
    }
    if (std::find(discarded.begin(), discarded.end(), req.RequestID) == discarded.end()) {
      discarded.push_back(req.RequestID);
      while (discarded.size() > kMaxDraftTracks) discarded.pop_front();
    }
  }
  auto [folder_id, found] = resolveDraftUIDs(ctx, copies, acct);
  // The continued message, wherever it is (one of Drafts that a save has
  // replaced already fails below and is let be); a reference to mail that
  // is no draft removes nothing.
  if (placeOfDraftRef(ctx, req, acct) != draftRefPlace::none) remove.push_back(*req.DraftRef);

  std::set<std::string> missing;
  for (const auto& id : copies) {
    if (auto it = found.find(id); it != found.end()) {
      remove.push_back({acct.ID, folder_id, it->second});
    } else {
      missing.insert(normMsgID(id));
    }
  }
  forgetCopies(ctx, acct, missing);

  std::sort(remove.begin(), remove.end(), [](const MessageRef& a, const MessageRef& b) {
    return std::tie(a.AccountID, a.FolderID, a.UID) < std::tie(b.AccountID, b.FolderID, b.UID);
  });
  remove.erase(std::unique(remove.begin(), remove.end(),
                           [](const MessageRef& a, const MessageRef& b) {
                             return a.AccountID == b.AccountID && a.FolderID == b.FolderID && a.UID == b.UID;
                           }),
               remove.end());
  if (!remove.empty() && !d.EnqueueExpunge) {
    return Fail(NewError(CodeInternal, "compose: EnqueueExpunge is not wired"));
  }
  Status first;
  for (const auto& ref : remove) {
    if (auto st = d.EnqueueExpunge(ctx, ref); !st) {
      if (auto m = AsMailError(st.error()); m && m->Code == CodeNotFound) continue;
      d.Log->Warn("draft: discard", {A("uid", ref.UID), A("error", st.error())});
      if (first) first = Fail(st.error());
    }
  }
  sweepUnwanted(ctx, acct);
  return first;
}

void Composer::forgetCopies(const Context& ctx, const model::AccountConfig& acct,
                            const std::set<std::string>& missing) {
  if (missing.empty()) return;
  // Uploads not made yet leave the queue. One the replay holds at this
  // moment may land all the same, so every missing copy is remembered.
  if (d.Store) {
    if (auto ops = d.Store->NextOps(ctx, acct.ID, 1000)) {
      for (const auto& op : *ops) {
        if (op.Kind != model::OpAppendDraft || !missing.contains(normMsgID(op.Payload.MessageID))) continue;
        if (auto st = d.Store->FailOp(ctx, op); !st) {
          d.Log->Debug("draft: queued upload of an unwanted copy kept", {A("error", st.error())});
        }
      }
    }
  }
  auto& later = unwantedCopies[acct.ID];
  for (const auto& id : missing) later.emplace_back(id, d.Now->Wall());
}

void Composer::FolderSynced(const Context& ctx, std::string_view account_id, int64_t folder_id) {
  std::lock_guard lock(draftMu);
  if (!unwantedCopies.contains(std::string(account_id))) return;
  model::AccountConfig acct = account(account_id).value_or(model::AccountConfig{});
  if (acct.ID.empty()) acct.ID = std::string(account_id);
  if (folder_id == 0 || folder_id != draftsFolderID(ctx, acct)) return;
  sweepUnwanted(ctx, acct);
}

void Composer::sweepUnwanted(const Context& ctx, const model::AccountConfig& acct) {
  auto it = unwantedCopies.find(acct.ID);
  if (it == unwantedCopies.end()) return;
  // A copy not seen within this time is taken for one that was never
  // uploaded (its queued upload was dropped).
  constexpr int64_t kForgetMs = 10 * 60 * 1000;
  const int64_t now = d.Now->Wall();
  std::vector<std::pair<std::string, int64_t>> keep;
  std::vector<std::string> ids;
  for (auto& [id, at] : it->second) {
    if (now - at <= kForgetMs) {
      ids.push_back(id);
      keep.emplace_back(id, at);
    }
  }
  auto [folder_id, found] = resolveDraftUIDs(ctx, ids, acct);
  std::vector<std::pair<std::string, int64_t>> left;
  for (auto& [id, at] : keep) {
    auto f = found.find(id);
    if (f == found.end()) {
      left.emplace_back(std::move(id), at);
      continue;
    }
    if (!d.EnqueueExpunge) continue;
    if (auto st = d.EnqueueExpunge(ctx, {acct.ID, folder_id, f->second}); !st) {
      d.Log->Debug("draft: unwanted copy not removed", {A("uid", f->second), A("error", st.error())});
    }
  }
  if (left.empty()) {
    unwantedCopies.erase(it);
  } else {
    it->second = std::move(left);
  }
}

draftPlan Composer::planDraftSave(const Context& ctx, const model::ComposeRequest& req,
                                  const model::AccountConfig& acct) {
  draftPlan plan;
  const draftTrack* track = nullptr;
  if (!TrimSpace(req.RequestID).empty()) {
    if (auto it = drafts.find(req.RequestID); it != drafts.end()) track = &it->second;
  }
  auto [folder_id, uids] = resolveDraftUIDs(ctx, track ? track->pending : std::vector<std::string>{}, acct);
  std::vector<uint32_t> found;
  for (const auto& [id, uid] : uids) {
    plan.found.insert(id);
    found.push_back(uid);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  std::vector<uint32_t> remove;
  // Only a draft of the Drafts folder is replaced: the upload removes the
  // UID it is given from Drafts.
  if ((!track || !track->draftRefDone) && placeOfDraftRef(ctx, req, acct) == draftRefPlace::drafts) {
    plan.replace_uid = req.DraftRef->UID;
    plan.replaces_draft_ref = true;
    remove = found;
  } else if (!found.empty()) {
    plan.replace_uid = found.front();
    remove.assign(found.begin() + 1, found.end());
  }
  for (uint32_t uid : remove) plan.remove.push_back({acct.ID, folder_id, uid});
  return plan;
}

void Composer::commitDraftSave(const Context& ctx, const model::ComposeRequest& req, std::string_view message_id,
                               const draftPlan& plan) {
  if (d.EnqueueExpunge) {
    for (const auto& ref : plan.remove) {
      if (auto st = d.EnqueueExpunge(ctx, ref); !st) {
        d.Log->Debug("draft: expunge older autosave", {A("uid", ref.UID), A("error", st.error())});
      }
    }
  }
  // Without a request id there is nothing to tie later saves to: each such
  // save stands alone (tracking them under one empty key would make the
  // saves of different messages replace each other).
  if (TrimSpace(req.RequestID).empty()) return;
  draftTrack& track = drafts[req.RequestID];
  std::vector<std::string> pending;
  for (auto& id : track.pending) {
    if (!plan.found.contains(id)) pending.push_back(std::move(id));
  }
  pending.emplace_back(message_id);
  track.pending = std::move(pending);
  track.draftRefDone = track.draftRefDone || plan.replaces_draft_ref;
  track.used = d.Now->Wall();
  pruneDraftTracks();
}

Status Composer::appendDraft(const Context& ctx, const model::Bytes& raw, std::string_view message_id,
                             uint32_t replace_uid, const model::AccountConfig& acct) const {
  store::OpPayload p;
  p.Mailbox = roleMailbox(ctx, model::RoleDrafts, acct);
  p.MessageID = std::string(message_id);
  p.ReplaceUID = replace_uid;
  p.Action = model::ActionAppendDraft;
  return d.EnqueueAppend(ctx, acct.ID, model::OpAppendDraft, raw, p);
}

std::pair<int64_t, std::map<std::string, uint32_t>> Composer::resolveDraftUIDs(
    const Context& ctx, const std::vector<std::string>& ids, const model::AccountConfig& acct) const {
  std::map<std::string, uint32_t> out;
  if (ids.empty() || !d.Store) return {0, out};
  std::map<std::string, std::string> index;  // normalised -> as listed
  for (const auto& id : ids) index[normMsgID(id)] = id;

  const int64_t folder_id = draftsFolderID(ctx, acct);
  if (folder_id == 0) return {0, out};

  auto uids = d.Store->CachedUIDs(ctx, folder_id, 0);
  if (!uids || uids->empty()) return {folder_id, out};
  auto summaries = d.Store->Summaries(ctx, folder_id, *uids);
  if (!summaries) return {folder_id, out};
  for (const auto& s : *summaries) {
    auto it = index.find(normMsgID(s.MessageID));
    if (it == index.end()) continue;
    uint32_t& uid = out[it->second];
    uid = std::max(uid, s.UID);
  }
  return {folder_id, out};
}

int64_t Composer::draftsFolderID(const Context& ctx, const model::AccountConfig& acct) const {
  if (!d.Store) return 0;
  if (const std::string name = roleMailbox(ctx, model::RoleDrafts, acct); !name.empty()) {
    if (auto f = d.Store->FolderByName(ctx, acct.ID, name)) return f->ID;
  }
  if (auto f = d.Store->FolderByRole(ctx, acct.ID, model::RoleDrafts); f && *f) return (*f)->ID;
  return 0;
}

draftRefPlace Composer::placeOfDraftRef(const Context& ctx, const model::ComposeRequest& req,
                                       const model::AccountConfig& acct) const {
  if (!req.DraftRef || req.DraftRef->UID == 0 || req.DraftRef->AccountID != acct.ID) return draftRefPlace::none;
  if (const int64_t drafts = draftsFolderID(ctx, acct); drafts != 0 && req.DraftRef->FolderID == drafts) {
    return draftRefPlace::drafts;
  }
  if (d.Store) {
    if (auto s = d.Store->Summary(ctx, *req.DraftRef); s && s->Draft) return draftRefPlace::elsewhere;
  }
  return draftRefPlace::none;
}

void Composer::pruneDraftTracks() {
  while (drafts.size() > kMaxDraftTracks) {
    auto oldest = drafts.begin();
    for (auto it = drafts.begin(); it != drafts.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    drafts.erase(oldest);
  }
}

void Composer::adoptDraftTracks(const model::ComposeRequest& req) {
  if (req.Replaces.empty() || TrimSpace(req.RequestID).empty()) return;
  for (const auto& id : req.Replaces) {
    if (id == req.RequestID) continue;
    auto it = drafts.find(id);
    if (it == drafts.end()) continue;
    draftTrack old = std::move(it->second);
    drafts.erase(it);
    draftTrack& track = drafts[req.RequestID];
    // The older copies first, each Message-ID once.
    std::vector<std::string> pending = std::move(old.pending);
    const std::set<std::string> had(pending.begin(), pending.end());
    for (auto& m : track.pending) {
      if (!had.contains(m)) pending.push_back(std::move(m));
    }
    track.pending = std::move(pending);
    track.draftRefDone = track.draftRefDone || old.draftRefDone;
    track.used = std::max(track.used, old.used);
  }
}

std::vector<model::MessageRef> Composer::draftsReplacedBySend(const Context& ctx, const model::ComposeRequest& req,
                                                             const model::AccountConfig& acct) {
  std::lock_guard lock(draftMu);
  sweepUnwanted(ctx, acct);
  std::optional<draftTrack> track;
  if (auto it = drafts.find(req.RequestID); it != drafts.end() && !TrimSpace(req.RequestID).empty()) {
    track = std::move(it->second);
    drafts.erase(it);
  }
  std::vector<model::MessageRef> out;
  // The continued message: one of Drafts unless a save replaced it, one
  // elsewhere always (saves leave it in its folder).
  if ((!track || !track->draftRefDone) && placeOfDraftRef(ctx, req, acct) != draftRefPlace::none) {
    out.push_back(*req.DraftRef);
  }
  if (track && !track->pending.empty()) {
    auto [folder_id, found] = resolveDraftUIDs(ctx, track->pending, acct);
    std::set<std::string> missing;
    for (const auto& id : track->pending) {
      if (auto it = found.find(id); it != found.end()) {
        out.push_back({acct.ID, folder_id, it->second});
      } else {
        missing.insert(normMsgID(id));
      }
    }
    if (!missing.empty()) {
      d.Log->Debug("draft: autosaved copies not synced yet are removed once synced", {A("count", missing.size())});
      forgetCopies(ctx, acct, missing);
    }
  }
  return out;
}

std::optional<std::string> Composer::requestThatSaved(std::string_view message_id) {
  const std::string want = normMsgID(message_id);
  if (want.empty()) return std::nullopt;
  std::lock_guard lock(draftMu);
  for (const auto& [id, track] : drafts) {
    for (const auto& m : track.pending) {
      if (normMsgID(m) == want) return id;
    }
  }
  return std::nullopt;
}

size_t Composer::draftTracks() {
  std::lock_guard lock(draftMu);
  return drafts.size();
}

std::optional<draftTrack> Composer::trackOf(const std::string& request_id) {
  std::lock_guard lock(draftMu);
  if (auto it = drafts.find(request_id); it != drafts.end()) return it->second;
  return std::nullopt;
}

}  // namespace orvesta::compose

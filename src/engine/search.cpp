// Search: one folder (or an account's inbox), the inboxes of every enabled
// account, or every folder of one account. Each folder is asked on the
// server over the account's fetch connection and answered from the local
// store when the server cannot be reached; results of several folders are
// merged newest first and cut to a limit.
#include <algorithm>
#include <set>
#include <string_view>

#include "engine/engine.h"
#include "engine/search_internal.h"
#include "engine/session.h"
#include "model/errors.h"
#include "syncer/syncer.h"

namespace orvesta::engine {

namespace {

// Applies when a request for one folder or for the inboxes has a limit of zero or less.
constexpr int64_t kDefaultLimit = 200;
// The same fallback for a search of every folder, where the limit counts per folder.
constexpr int64_t kDefaultPerFolder = 50;
// Bounds the merged list of an all-folders search, whatever limit the request carries.
constexpr size_t kAllFoldersCap = 1000;

// The failures that mean the server cannot be asked now; the local store
// answers instead.
bool unreachable(const Error& err) {
  // Cancellation and invalid input are not in the list, so they reach the caller as errors and are
  // not hidden behind a local answer.
  auto me = model::AsMailError(err);
  if (!me) return false;
  for (std::string_view c : {model::CodeTLS, model::CodeKeyring, model::CodeNetwork, model::CodeOffline,
                             model::CodeTemporary, model::CodeAuthFailed}) {
    if (me->Code == c) return true;
  }
  return false;
}

// Expects the account and folder that searchFolder has written into the request. The count is that
// of the rows returned, after the limit: 250 matches with a limit of 200 report 200. It is read
// before the rows are moved out.
Result<model::SearchResult> localSearch(Engine& e, const Context& ctx, const store::FolderRow& folder,
                                        const model::SearchRequest& req) {
  auto items = e.opts().Store->LocalSearch(ctx, req, e.enabledIDs());
  if (!items) return Fail(WithAccount(items.error(), folder.AccountID));
  model::SearchResult res;
  res.MatchCount = static_cast<int64_t>(items->size());
  res.Items = std::move(*items);
  res.Offline = true;
  return res;
}

// Keeps the front of the list, so callers sort first to lose the oldest items. MatchCount is
// untouched, and a truncation mark set earlier stays.
void cut(model::SearchResult& res, size_t limit) {
  if (res.Items.size() > limit) {
    res.Items.resize(limit);
    res.Truncated = true;
  }
}

}  // namespace

// The tie-breaks make the merged order independent of the order in which folders were asked.
void sortSearchItems(std::vector<model::MessageSummary>& items) {
  std::stable_sort(items.begin(), items.end(), [](const model::MessageSummary& a, const model::MessageSummary& b) {
    if (a.InternalDate != b.InternalDate) return a.InternalDate > b.InternalDate;
    if (a.FolderID != b.FolderID) return a.FolderID > b.FolderID;
    return a.UID > b.UID;
  });
}

// Overwrites account and folder in a copy of the request, so one request can serve a loop over
// many folders.
Result<model::SearchResult> searchFolder(Engine& e, const Context& ctx, const store::FolderRow& folder,
                                         const model::SearchRequest& in) {
  model::SearchRequest req = in;
  req.AccountID = folder.AccountID;
  req.FolderID = folder.ID;

  Error failed;
  // A missing session and a failed fetch share one path: the error code alone decides whether the
  // store answers.
  if (auto s = e.requireSession(folder.AccountID); !s) {
    failed = s.error();
  } else {
    Session& sess = **s;
    model::SearchResult res;
    auto st = sess.doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
      auto r = TRY(syncer::Search(c, sess.deps(), sess.fetchSlot(), sess.syncAcct(), client, caps, folder, req));
      // The fetch callback can return only a status, so the result leaves through this captured
      // variable.
      res = std::move(r);
      return {};
    });
    if (st) return res;
    failed = st.error();
  }
  if (unreachable(failed)) return localSearch(e, ctx, folder, req);
  return Fail(WithAccount(failed, folder.AccountID));
}

Result<model::SearchResult> searchAllFolders(Engine& e, const Context& ctx, const model::SearchRequest& req) {
  const std::string& id = req.AccountID;
  if (!e.accountConfig(id)) return Fail(unknownAccount(id));
  auto folders = e.opts().Store->Folders(ctx, id);
  if (!folders) return Fail(WithAccount(folders.error(), id));
  // Ordinary folders must come first, because their Message-IDs decide what is dropped from the
  // all-mail folders.
  std::stable_partition(folders->begin(), folders->end(),
                        [](const model::Folder& f) { return f.Role != model::RoleAll; });

  model::SearchRequest per = req;
  per.FolderID = 0;
  // The limit is asked of each folder separately: 10 over 21 folders can give up to 210 items
  // before the cap.
  per.Limit = req.Limit > 0 ? req.Limit : kDefaultPerFolder;

  model::SearchResult out;
  // Filled from ordinary folders alone. A message found in two of those appears twice, and one
  // without a Message-ID is not matched at all.
  std::set<std::string, std::less<>> seen;
  int64_t searched = 0;
  Error first;
  for (const auto& f : *folders) {
    if (!f.Selectable) continue;
    // Cancellation fails the whole search instead of returning the folders done so far.
    if (ctx.Done()) return Fail(WithAccount(syncer::ctxErr(ctx), id));

    auto row = e.opts().Store->Folder(ctx, f.ID);
    auto r = row ? searchFolder(e, ctx, *row, per) : Result<model::SearchResult>(Fail(row.error()));
    if (!r) {
      // Checked again because a cancel during the search would otherwise be counted as a skipped
      // folder.
      if (ctx.Done()) return Fail(WithAccount(syncer::ctxErr(ctx), id));
      if (!first) first = WithAccount(r.error(), id);
      ++out.Skipped;
      e.log()->Debug("engine: search skipped a folder", {A("account", id), A("folder", f.Name), A("err", r.error())});
      continue;
    }

    if (f.Role == model::RoleAll) {
      // The folder's own total would count dropped duplicates again. With 2 inbox matches, 1 in
      // another folder and 2 of 3 all-mail items kept, the sum is 5.
      int64_t kept = 0;
      for (auto& item : r->Items) {
        if (!item.MessageID.empty() && seen.contains(item.MessageID)) continue;
        out.Items.push_back(std::move(item));
        ++kept;
      }
      out.MatchCount += kept;
    } else {
      for (auto& item : r->Items) {
        if (!item.MessageID.empty()) seen.insert(item.MessageID);
        out.Items.push_back(std::move(item));
      }
      out.MatchCount += r->MatchCount;
    }
    out.Truncated = out.Truncated || r->Truncated;
    out.Offline = out.Offline || r->Offline;
    ++searched;
  }
  // With no selectable folder there is no first error either, and the result is empty but
  // successful.
  if (searched == 0 && first) return Fail(first);

  sortSearchItems(out.Items);
  // For example, 21 folders with 50 items each give a MatchCount of 1050 and 1000 items, marked
  // truncated.
  cut(out, kAllFoldersCap);
  return out;
}

// Reduces the request to a list of folders, then asks them in turn. AllFolders without an account
// is treated as a search of the enabled accounts' inboxes.
Result<model::SearchResult> Engine::Search(const Context& ctx, const model::SearchRequest& in) {
  if (in.AllFolders && !in.AccountID.empty()) return searchAllFolders(*this, ctx, in);
  model::SearchRequest req = in;
  if (req.Limit <= 0) req.Limit = kDefaultLimit;

  std::vector<store::FolderRow> scope;
  if (!req.AccountID.empty() || req.FolderID != 0) {
    int64_t folderID = req.FolderID;
    // An account without a folder means its inbox, and a folder id alone is enough to skip this
    // lookup.
    if (folderID == 0) {
      if (!accountConfig(req.AccountID)) {
        return Fail(unknownAccount(req.AccountID));
      }
      auto inbox = opts_.Store->FolderByRole(ctx, req.AccountID, model::RoleInbox);
      if (!inbox) return Fail(WithAccount(inbox.error(), req.AccountID));
      if (!*inbox) return Fail(accountError(req.AccountID, model::CodeNotFound, "the account has no inbox yet"));
      folderID = (*inbox)->ID;
    }
    auto row = TRY(folderOf(ctx, req.AccountID, folderID));
    scope.push_back(std::move(row));
  } else {
    auto inboxes = opts_.Store->InboxFolders(ctx, enabledIDs());
    if (!inboxes) return Fail(WithAccount(inboxes.error(), ""));
    scope = std::move(*inboxes);
  }

  model::SearchResult out;
  Error first;
  size_t answered = 0;
  for (const auto& folder : scope) {
    auto r = searchFolder(*this, ctx, folder, req);
    if (!r) {
      // With a single folder its error is the answer; with several, the others may still
      // contribute.
      if (scope.size() == 1) return Fail(r.error());
      if (!first) first = r.error();
      log_->Debug("engine: search failed for one inbox", {A("account", folder.AccountID), A("err", r.error())});
      continue;
    }
    ++answered;
    for (auto& item : r->Items) out.Items.push_back(std::move(item));
    out.MatchCount += r->MatchCount;
    out.Truncated = out.Truncated || r->Truncated;
    out.Offline = out.Offline || r->Offline;
  }
  // Nothing was searched when every inbox failed: that is a failure, not
  // an empty result.
  if (answered == 0 && first) return Fail(first);

  sortSearchItems(out.Items);
  // Each folder was given the full limit, so the merged list can exceed it: 202 and 3 items under
  // a limit of 202 are cut to 202.
  cut(out, static_cast<size_t>(req.Limit));
  return out;
}

}  // namespace orvesta::engine

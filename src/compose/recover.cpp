// Recovery of the sends an earlier run left in the outbox. Nothing is ever
// sent again: a row in a delivered phase ("appending", or "done" when the
// send could record no more) gets its follow-up work queued; every other
// row becomes a draft the user can send again. What became of each row is
// remembered for the run, so that a page asking after its request learns
// it even once the row is gone.
#include "base/text.h"
#include "compose/compose.h"
#include "mime/build.h"
#include "model/errors.h"
#include "model/json.h"

namespace orvesta::compose {

namespace {
constexpr char kInterrupted[] = "interrupted";
// Ends in a blank because the error text is appended to it, giving for example "interrupted; could
// not be saved as a draft: queue is busy".
constexpr char kNotSaved[] = "interrupted; could not be saved as a draft: ";
}  // namespace

// Settles the rows one by one; a row that fails is logged and the loop goes on, so one bad row
// does not hold up the rest. The caller gets the first remembered error after the last row.
Status Composer::Recover(const Context& ctx) {
  using namespace model;
  if (!d.Store) return Fail(NewError(CodeInternal, "compose: Store is not wired"));
  auto rows = TRY(d.Store->ListOutbox(ctx));

  Error first;
  auto remember = [&first](const Error& e) {
    if (!first) first = e;
  };
  for (const auto& row : rows) {
    // A send of this run may still be at work on its row; settling it here would turn a running
    // send into a draft.
    if (ownedByThisRun(row)) continue;
    ComposeRequest req;
    if (row.Request && !row.Request->empty()) {
      // A request that cannot be decoded does not end the row's recovery: the ids are filled in
      // from the row below, and the stored message bytes, if there are any, can still become the
      // draft.
      if (auto st = FromJSON(*row.Request, req); !st) {
        d.Log->Warn("recover: undecodable outbox request", {A("sendId", row.SendID), A("error", st.error())});
      }
    }
    if (req.RequestID.empty()) req.RequestID = row.RequestID;
    if (req.AccountID.empty()) req.AccountID = row.AccountID;

    const bool delivered = row.Phase == SendAppending || row.Phase == SendDone;
    auto acct = account(row.AccountID);
    if (!acct) {
      d.Log->Warn("recover: outbox row for an unknown account kept",
                  {A("sendId", row.SendID), A("account", row.AccountID)});
      // Kept for a later start; nothing more goes out for it in this run.
      if (delivered) recordRecovered(row, req, SendDone, "", "");
      else recordRecovered(row, req, SendFailed, kInterrupted, CodeCancelled);
      continue;
    }
    if (acct->ID.empty()) acct->ID = row.AccountID;

    // A failed delete is remembered but does not change the outcome already recorded for the row.
    auto deleteRow = [&] {
      if (auto st = d.Store->DeleteOutbox(ctx, row.ID); !st) {
        d.Log->Error("recover: delete outbox row", {A("sendId", row.SendID), A("error", st.error())});
        remember(st.error());
      }
    };

    if (delivered) {
      auto st = recoverDelivered(ctx, req, *acct, row);
      // Recorded as done even when queueing failed, since the message did go out. In that case the
      // row stays in its delivered phase, so a later start tries the follow-up work again and does
      // not make a draft of it.
      recordRecovered(row, req, SendDone, "", "");
      if (!st) {
        d.Log->Error("recover: could not queue the Sent copy of a delivered message",
                     {A("sendId", row.SendID), A("error", st.error())});
        remember(st.error());
        continue;
      }
      // Deleted only after the follow-up work is queued; a stop between the two leaves the row to
      // be found again.
      deleteRow();
      progress(row.SendID, req.RequestID, req.AccountID, SendDone, "");
      continue;
    }

    if (auto st = recoverRow(ctx, req, *acct, row); st) {
      recordRecovered(row, req, SendFailed, kInterrupted, CodeCancelled);
      deleteRow();
      progress(row.SendID, req.RequestID, req.AccountID, SendFailed, kInterrupted, CodeCancelled);
    } else {
      d.Log->Error("recover: could not save the interrupted send as a draft",
                   {A("sendId", row.SendID), A("error", st.error())});
      const std::string text = kNotSaved + errText(st.error());
      // The failed phase does not count as delivered, so the next start tries once more to make a
      // draft from this row.
      if (auto mark = d.Store->SetOutboxPhase(ctx, row.ID, SendFailed, text, std::nullopt, ""); !mark) {
        d.Log->Error("recover: mark outbox row failed", {A("sendId", row.SendID), A("error", mark.error())});
      }
      recordRecovered(row, req, SendFailed, text, CodeCancelled);
      progress(row.SendID, req.RequestID, req.AccountID, SendFailed, text, CodeCancelled);
      remember(st.error());
    }
  }
  if (first) return Fail(first);
  return {};
}

// True while the send is in flight, or when the request id is remembered with this very send id.
// Since recordRecovered fills the same map, a second Recover on this composer also skips the rows
// that the first one kept.
bool Composer::ownedByThisRun(const store::OutboxRow& row) {
  std::lock_guard lock(mu);
  if (inflight.contains(row.SendID)) return true;
  auto it = sent.find(row.RequestID);
  return it != sent.end() && it->second.SendID == row.SendID;
}

void Composer::recordRecovered(const store::OutboxRow& row, const model::ComposeRequest& req, std::string_view phase,
                               std::string_view message, std::string_view code) {
  std::lock_guard lock(mu);
  // Both maps change under one lock, so no holder of the mutex sees the outcome without its
  // handle.
  outcomes[row.RequestID] = model::SendProgress{row.SendID,           req.RequestID,        req.AccountID,
                                                std::string(phase),   std::string(message), std::string(code)};
  sent[row.RequestID] = model::SendHandle{row.SendID, row.MessageID};
}

// Only a failure to queue the Sent copy is returned, and that copy comes first: when it fails,
// neither flag nor expunge has been queued yet, and the retry does not queue them twice. Failures
// of those two are just logged.
Status Composer::recoverDelivered(const Context& ctx, const model::ComposeRequest& req,
                                  const model::AccountConfig& acct, const store::OutboxRow& row) const {
  if (!acct.SkipSentAppend) {
    if (row.Raw && !row.Raw->empty()) {
      if (auto st = enqueueSent(ctx, *row.Raw, row.MessageID, acct, row.SendID); !st) return st;
    } else {
      // Without stored bytes a retry could do no better, so this counts as success and the row can
      // go.
      d.Log->Warn("recover: delivered message has no stored copy; Sent copy skipped", {A("sendId", row.SendID)});
    }
  }
  if (req.InReplyTo && d.EnqueueFlag) {
    if (const std::string flag = answerFlag(req.Mode); !flag.empty()) {
      if (auto st = d.EnqueueFlag(ctx, *req.InReplyTo, flag); !st) {
        d.Log->Warn("recover: enqueue flag", {A("sendId", row.SendID), A("error", st.error())});
      }
    }
  }
  // Any place but none will do here, whereas recoverRow replaces only a draft in Drafts: this
  // message was delivered, so what it was continued from is finished with.
  if (d.EnqueueExpunge && placeOfDraftRef(ctx, req, acct) != draftRefPlace::none) {
    if (auto st = d.EnqueueExpunge(ctx, *req.DraftRef); !st) {
      d.Log->Debug("recover: enqueue draft expunge", {A("sendId", row.SendID), A("error", st.error())});
    }
  }
  return {};
}

// Takes the request by value because the attachments may be cleared below.
Status Composer::recoverRow(const Context& ctx, model::ComposeRequest req, const model::AccountConfig& acct,
                            const store::OutboxRow& row) const {
  if (!d.EnqueueAppend) return Fail(model::NewError(model::CodeInternal, "compose: EnqueueAppend is not wired"));
  std::optional<model::Bytes> raw;
  if (row.Raw && !row.Raw->empty()) raw = row.Raw;
  std::string message_id = row.MessageID;

  // The stored bytes are the message as sent, without its Bcc, so a draft made from them would
  // lose those recipients. If rebuilding fails, for instance because an attached file has gone,
  // the stored bytes are used after all.
  if (raw && !req.Bcc.empty()) {
    if (auto r = rebuild(ctx, req, message_id); !r) {
      d.Log->Warn("recover: draft keeps the sent copy (Bcc lost)", {A("sendId", row.SendID), A("error", r.error())});
    } else {
      raw = std::move(r->raw);
      message_id = std::move(r->message_id);
    }
  }
  if (!raw) {
    auto r = rebuild(ctx, req, message_id);
    // The second try drops all attachments, not just the unreadable one: with two files of which
    // one is gone, the draft has neither.
    if (!r && !req.Attachments.empty()) {
      d.Log->Warn("recover: draft rebuilt without its attachments", {A("sendId", row.SendID), A("error", r.error())});
      req.Attachments.clear();
      r = rebuild(ctx, req, message_id);
    }
    if (!r) return Fail(r.error());
    raw = std::move(r->raw);
    message_id = std::move(r->message_id);
  }
  // Only a draft of Drafts is replaced; a continued message elsewhere
  // stays, since nothing was delivered.
  const bool replaces = placeOfDraftRef(ctx, req, acct) == draftRefPlace::drafts;
  return appendDraft(ctx, *raw, message_id, replaces ? req.DraftRef->UID : 0, acct);
}

// Works on a copy, as Validate is handed a pointer to the request. The given message id goes into
// the build, so the draft keeps the id of the interrupted send.
Result<rebuilt> Composer::rebuild(const Context& ctx, const model::ComposeRequest& in,
                                  std::string_view message_id) const {
  model::ComposeRequest req = in;
  TRY(Validate(&req, false));
  auto built = TRY(mime::Build(buildInput(ctx, req, message_id, true)));
  return rebuilt{std::move(built.Bytes), std::move(built.MessageID)};
}

}  // namespace orvesta::compose

// Sends: admission into the persistent outbox and the send task that
// builds, stores, delivers and queues the follow-up work of each message.
//
// The outbox row is the send's memory across a crash. Its phase moves
// queued -> building (the message bytes stored) -> connecting -> sending ->
// appending (delivered) and the row is deleted when the follow-up work is
// queued. Recovery at the next start reads "appending" (and "done") as
// delivered and never sends such a row again; any earlier phase becomes a
// draft. So once the SMTP server has accepted the message, the task does
// everything it can to leave the row either deleted or in a delivered phase.
#include <algorithm>
#include <chrono>
#include <exception>

#include "base/text.h"
#include "compose/compose.h"
#include "mime/build.h"
#include "model/errors.h"
#include "model/json.h"
#include "smtpx/classify.h"

namespace orvesta::compose {

using namespace std::chrono_literals;

namespace {

constexpr auto kBuildLimit = 300s;
constexpr auto kAfterDeliveryLimit = 30s;

// A context with its own limit that derives from no caller, cancelled (its
// timer released) when it goes out of scope.
struct limitedCtx {
  explicit limitedCtx(Duration limit) {
    auto [c, cancel] = WithTimeout(Context::Background(), limit);
    ctx = std::move(c);
    stop = std::move(cancel);
  }
  ~limitedCtx() { stop(); }
  limitedCtx(const limitedCtx&) = delete;
  limitedCtx& operator=(const limitedCtx&) = delete;
  Context ctx;
  CancelFunc stop;
};

constexpr auto kOutboxLimit = 10s;

// Waits before the second and third try of an outbox update.
constexpr Duration kRetryWaits[] = {200ms, 400ms};

// Runs `attempt` up to three times, waiting 200 ms and 400 ms between
// tries; `attempt` gets the try's number (1 to 3). Whether a try succeeded.
template <class F>
bool threeTries(F&& attempt) {
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) (void)SleepFor(Context::Background(), kRetryWaits[i - 2]);
    if (attempt(i)) return true;
  }
  return false;
}

}  // namespace

std::string newMessageID(std::string_view sender) {
  std::string hex;
  for (char c : NewUUID()) {
    if (c != '-') hex += c;
  }
  std::string domain = "localhost";
  if (const auto at = sender.rfind('@'); at != std::string_view::npos && at + 1 < sender.size()) {
    domain = std::string(sender.substr(at + 1));
  }
  return hex + "@" + domain;
}

std::vector<std::string> recipients(const model::ComposeRequest& req) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&req.To, &req.Cc, &req.Bcc}) {
    for (const auto& a : *list) {
      std::string addr(TrimSpace(a.Addr));
      if (addr.empty()) continue;
      if (!seen.insert(ToLower(addr)).second) continue;
      out.push_back(std::move(addr));
    }
  }
  return out;
}

Duration smtpBudget(size_t size) {
  return std::chrono::seconds(300) + std::chrono::seconds(static_cast<int64_t>(size / 51'200) + 1);
}

std::string answerFlag(std::string_view mode) {
  if (mode == model::ComposeReply || mode == model::ComposeReplyAll) return kFlagAnswered;
  if (mode == model::ComposeForward) return kFlagForwarded;
  return "";
}

// ---- Admission ----

Result<model::SendHandle> Composer::Send(const Context& ctx, const model::ComposeRequest& in) {
  using namespace model;
  if (!d.Store) return Fail(NewError(CodeInternal, "compose: Store is not wired"));
  if (!d.SendMail) return Fail(NewError(CodeInternal, "compose: SendMail is not wired"));

  ComposeRequest req = in;
  if (TrimSpace(req.RequestID).empty()) req.RequestID = NewUUID();
  TRY(Validate(&req, true));
  auto acct = account(req.AccountID);
  if (!acct) return Fail(fieldError(CodeNotFound, "accountId", "unknown account", req.AccountID));
  if (acct->ID.empty()) acct->ID = req.AccountID;

  std::lock_guard admission(sendMu);
  {
    std::lock_guard lock(mu);
    if (auto it = sent.find(req.RequestID); it != sent.end()) return it->second;
  }
  auto existing = TRY(d.Store->OutboxByRequest(ctx, req.RequestID));
  if (existing) return SendHandle{existing->SendID, existing->MessageID};

  // The copies autosaved under the ids this request replaces are removed
  // when it is delivered, as its own are. The link lives in the tracks; the
  // outbox keeps the request without it.
  {
    std::lock_guard lock(draftMu);
    adoptDraftTracks(req);
  }
  req.Replaces.clear();

  const std::string message_id = newMessageID(req.From.Addr);
  const std::string send_id = NewUUID();
  std::string request_json;
  try {
    request_json = ToJSON(req);
  } catch (const std::exception& e) {
    return Fail(Wrap(NewErr(e.what()), CodeInternal, "compose: encode request"));
  }

  {
    std::lock_guard lock(mu);
    inflight.insert(send_id);
  }
  store::OutboxRow row;
  row.SendID = send_id;
  row.RequestID = req.RequestID;
  row.AccountID = req.AccountID;
  row.Phase = SendQueued;
  row.Subject = req.Subject;
  row.Request = std::move(request_json);
  row.MessageID = message_id;
  row.CreatedAt = d.Now->Wall();
  auto row_id = d.Store->PutOutbox(ctx, row);
  if (!row_id) {
    std::lock_guard lock(mu);
    inflight.erase(send_id);
    return Fail(row_id.error());
  }

  auto started = startTask([this, id = *row_id, send_id, message_id, req, acct = *acct] {
    pipeline(id, send_id, message_id, req, acct);
  });
  if (!started) {
    // No task will ever settle the row: take the admission back.
    (void)deleteOutboxRow(*row_id);
    std::lock_guard lock(mu);
    inflight.erase(send_id);
    return Fail(started.error());
  }
  return SendHandle{send_id, message_id};
}

bool Composer::sendStarted(const Context& ctx, std::string_view request_id) {
  if (TrimSpace(request_id).empty()) return false;
  {
    std::lock_guard lock(mu);
    if (sent.contains(std::string(request_id))) return true;
  }
  if (!d.Store) return false;
  auto row = d.Store->OutboxByRequest(ctx, request_id);
  return row && row->has_value();
}

Status Composer::saveAllowed(const Context& ctx, std::string_view request_id, std::string_view account_id) {
  using namespace model;
  const std::string id(request_id);
  if (TrimSpace(id).empty()) return {};
  auto refuse = [&](const char* why) {
    d.Log->Debug("draft: save refused, the compose was sent", {A("requestId", id)});
    return Fail(fieldError(CodeInvalidInput, "requestId", why, account_id));
  };
  {
    std::lock_guard lock(mu);
    if (auto it = outcomes.find(id); it != outcomes.end()) {
      // Nothing went out: what the user wrote may be kept as a draft.
      if (it->second.Phase == SendFailed) return {};
      return refuse("this message was sent; it is not saved as a draft");
    }
    if (sent.contains(id)) return refuse("this message is being sent; it is not saved as a draft");
  }
  if (!d.Store) return {};
  auto row = TRY(d.Store->OutboxByRequest(ctx, id));
  if (row) return refuse("this message is being sent; it is not saved as a draft");
  return {};
}

Result<std::vector<model::ComposeState>> Composer::States(const Context& ctx, const std::vector<std::string>& ids) {
  using namespace model;
  if (ids.size() > kMaxStateQueries) return Fail(Invalid("requestIds", "too many request ids"));
  std::vector<ComposeState> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    ComposeState st;
    st.RequestID = id;
    st.State = "unknown";
    if (TrimSpace(id).empty()) {
      out.push_back(std::move(st));
      continue;
    }
    // The row is read before the memory of this run: a send (or recovery)
    // records its end there before it deletes the row, so one of the two
    // always tells.
    std::optional<store::OutboxRow> row;
    if (d.Store) {
      auto found = d.Store->OutboxByRequest(ctx, id);
      if (!found) return Fail(found.error());
      row = std::move(*found);
    }
    bool known = false;
    {
      std::lock_guard lock(mu);
      if (auto it = outcomes.find(id); it != outcomes.end()) {
        const SendProgress& p = it->second;
        st.State = p.Phase == SendDone ? "sent" : "failed";
        st.SendID = p.SendID;
        st.Phase = p.Phase;
        st.Message = p.Message;
        st.Code = p.Code;
        known = true;
      } else if (auto h = sent.find(id); h != sent.end()) {
        // Ended, and its last report is on its way.
        st.State = "sending";
        st.SendID = h->second.SendID;
        known = true;
      }
    }
    if (!known && row) {
      st.SendID = row->SendID;
      st.Phase = row->Phase;
      st.State = "sending";
      // A row an earlier run left says what became of its send: delivered
      // ("appending" or "done"; only its follow-up work is left) or failed.
      // Any other is settled by recovery, which reports it.
      if (!ownedByThisRun(*row)) {
        if (row->Phase == SendAppending || row->Phase == SendDone) {
          st.State = "sent";
        } else if (row->Phase == SendFailed) {
          st.State = "failed";
          st.Message = row->Error;
        }
      }
    }
    if (st.State == "unknown") {
      std::lock_guard lock(draftMu);
      if (std::find(discarded.begin(), discarded.end(), id) != discarded.end()) st.State = "discarded";
    }
    out.push_back(std::move(st));
  }
  return out;
}

Status Composer::enqueueSent(const Context& ctx, const model::Bytes& raw, std::string_view message_id,
                             const model::AccountConfig& acct, std::string_view send_id) const {
  if (!d.EnqueueAppend) return Fail(model::NewError(model::CodeInternal, "compose: EnqueueAppend is not wired"));
  store::OpPayload p;
  p.Mailbox = roleMailbox(ctx, model::RoleSent, acct);
  p.MessageID = std::string(message_id);
  p.SendID = std::string(send_id);
  p.Action = model::ActionAppendSent;
  return d.EnqueueAppend(ctx, acct.ID, model::OpAppendSent, raw, p);
}

// ---- The send task ----

bool Composer::markAppending(int64_t row_id, Logger* log) const {
  if (!log) log = d.Log.get();
  return threeTries([&](int attempt) {
    limitedCtx c(kOutboxLimit);
    auto st = d.Store->SetOutboxPhase(c.ctx, row_id, model::SendAppending, "", std::nullopt, "");
    if (!st) log->Warn("outbox: mark appending", {A("attempt", attempt), A("error", st.error())});
    return st.has_value();
  });
}

bool Composer::deleteOutboxRow(int64_t row_id, Logger* log) const {
  if (!log) log = d.Log.get();
  limitedCtx c(kOutboxLimit);
  auto st = d.Store->DeleteOutbox(c.ctx, row_id);
  if (!st) log->Error("delete outbox row", {A("error", st.error())});
  return st.has_value();
}

std::pair<std::string, bool> Composer::afterDelivery(const Context& ctx, const model::ComposeRequest& req,
                                                     std::string_view send_id, std::string_view message_id,
                                                     const model::AccountConfig& acct, const model::Bytes& raw) {
  auto log = WithAttrs(d.Log, {A("sendId", send_id), A("account", req.AccountID)});
  std::string warning;
  bool queued = true;
  if (!acct.SkipSentAppend) {
    if (auto st = enqueueSent(ctx, raw, message_id, acct, send_id); !st) {
      log->Error("enqueue appendSent", {A("error", st.error())});
      warning = "sent, but the copy for the Sent folder could not be saved: " + errText(st.error());
      queued = false;
    }
  }
  if (req.InReplyTo && d.EnqueueFlag) {
    if (const std::string flag = answerFlag(req.Mode); !flag.empty()) {
      if (auto st = d.EnqueueFlag(ctx, *req.InReplyTo, flag); !st) {
        log->Warn("enqueue flag", {A("flag", flag), A("error", st.error())});
      }
    }
  }
  if (d.EnqueueExpunge) {
    for (const auto& ref : draftsReplacedBySend(ctx, req, acct)) {
      if (auto st = d.EnqueueExpunge(ctx, ref); !st) {
        log->Warn("enqueue draft expunge", {A("uid", ref.UID), A("error", st.error())});
      }
    }
  }
  return {warning, queued};
}

void Composer::pipeline(int64_t row_id, const std::string& send_id, const std::string& message_id,
                        const model::ComposeRequest& req, const model::AccountConfig& acct) {
  using namespace model;
  auto log = WithAttrs(d.Log, {A("sendId", send_id), A("account", req.AccountID)});
  const SendHandle handle{send_id, message_id};
  bool delivered = false;
  bool settled = false;  // after delivery: the row is deleted or in a delivered phase
  bool reported = false;  // "done" or "failed" went out

  auto publish = [&](std::string_view phase, std::string_view message = {}, std::string_view code = {}) {
    progress(send_id, req.RequestID, req.AccountID, phase, message, code);
  };
  // The last report, kept for a page that asks after missing it.
  auto finish = [&](std::string_view phase, std::string_view message = {}, std::string_view code = {}) {
    {
      std::lock_guard lock(mu);
      outcomes[req.RequestID] = SendProgress{send_id, req.RequestID, req.AccountID, std::string(phase),
                                             std::string(message), std::string(code)};
    }
    reported = true;
    publish(phase, message, code);
  };

  // A delivered message must never be left in a phase that recovery reads
  // as undelivered (it would become a draft the user sends again): when
  // the row cannot be marked "appending", "done" is tried as the last
  // resort; recovery reads both as delivered.
  auto recordDelivered = [&]() -> bool {
    if (markAppending(row_id, log.get())) return true;
    limitedCtx c(kOutboxLimit);
    auto st = d.Store->SetOutboxPhase(c.ctx, row_id, SendDone, "", std::nullopt, "");
    if (st) return true;
    log->Error("outbox row of a delivered message could not be marked delivered; it must not be sent again",
               {A("error", st.error())});
    return false;
  };

  // Deletes the row of a delivered message; when it stays and is not yet
  // marked delivered, marks it so.
  auto removeDeliveredRow = [&](bool marked) {
    if (threeTries([&](int) { return deleteOutboxRow(row_id, log.get()); })) return true;
    return marked || recordDelivered();
  };

  auto fail = [&](const Error& err) {
    Error classified = smtpx::Classify(err);
    MailErrorPtr me = classified ? AsMailError(classified) : nullptr;
    auto copy = me ? std::make_shared<MailError>(*me) : std::make_shared<MailError>(CodeInternal, "send failed");
    if (copy->AccountID.empty()) copy->AccountID = req.AccountID;
    log->Warn("send failed", {A("code", copy->Code), A("error", copy->Message)});
    {
      std::lock_guard lock(mu);
      sent[req.RequestID] = handle;
    }
    {
      limitedCtx c(kOutboxLimit);
      if (auto st = d.Store->DeleteOutbox(c.ctx, row_id); !st) {
        log->Error("outbox: delete failed row", {A("error", st.error())});
        if (auto mark = d.Store->SetOutboxPhase(c.ctx, row_id, SendFailed, copy->Message, std::nullopt, "");
            !mark) {
          log->Error("outbox: mark failed", {A("error", mark.error())});
        }
      }
    }
    finish(SendFailed, copy->Message, copy->Code);
  };

  auto run = [&] {
    publish(SendQueued);
    publish(SendBuilding);
    Result<mime::BuiltMessage> built = [&] {
      limitedCtx c(kBuildLimit);
      return mime::Build(buildInput(c.ctx, req, message_id, false));
    }();
    if (!built) return fail(built.error());
    const Bytes& raw = built->Bytes;
    {
      limitedCtx c(kOutboxLimit);
      if (auto st = d.Store->SetOutboxPhase(c.ctx, row_id, SendBuilding, "", raw, message_id); !st) {
        return fail(st.error());
      }
    }
    const std::vector<std::string> rcpts = recipients(req);
    const Duration budget = smtpBudget(raw.size());
    {
      limitedCtx c(kOutboxLimit);
      publish(SendConnecting);
      (void)d.Store->SetOutboxPhase(c.ctx, row_id, SendConnecting, "", std::nullopt, "");
      publish(SendSending);
      (void)d.Store->SetOutboxPhase(c.ctx, row_id, SendSending, "", std::nullopt, "");
    }
    Result<std::string> reply = [&] {
      limitedCtx c(budget);
      return d.SendMail(c.ctx, acct, req.From.Addr, rcpts, raw);
    }();
    if (!reply) return fail(reply.error());

    delivered = true;
    log->Info("message accepted by the SMTP server", {A("rcpts", rcpts.size()), A("bytes", raw.size())});
    {
      std::lock_guard lock(mu);
      sent[req.RequestID] = handle;
    }
    publish(SendAppending);
    const bool marked = markAppending(row_id, log.get());
    settled = marked;

    auto [warning, queued] = [&] {
      limitedCtx c(kAfterDeliveryLimit);
      return afterDelivery(c.ctx, req, send_id, message_id, acct, raw);
    }();

    if (queued) {
      settled = removeDeliveredRow(marked) || settled;
    } else if (marked || markAppending(row_id, log.get())) {
      settled = true;
      log->Warn("outbox row kept so the Sent copy is queued at the next start");
      warning += "; it will be retried at the next start";
    } else {
      log->Error("outbox row could not be marked appending; Sent copy dropped");
      settled = removeDeliveredRow(false);
    }

    std::string message = *reply;
    if (!warning.empty()) message = message.empty() ? warning : message + " \u2014 " + warning;
    finish(SendDone, message);
  };

  auto unexpected = [&](const std::string& what) {
    log->Error("send pipeline panic", {A("panic", what)});
    if (delivered) {
      if (!settled) recordDelivered();
      if (!reported) finish(SendDone);
    } else if (!reported) {
      fail(Errorf(CodeInternal, "internal error while sending: {}", what));
    }
  };

  try {
    run();
  } catch (const std::exception& e) {
    unexpected(e.what());
  } catch (...) {
    unexpected("unknown failure");
  }
  std::lock_guard lock(mu);
  inflight.erase(send_id);
}

}  // namespace orvesta::compose

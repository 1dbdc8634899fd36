// Component compose: the composer of outgoing mail.
//
// The `Composer` prepares replies, forwards and reopened drafts, validates
// compose requests, turns a validated request into the input of the MIME
// writer, admits sends into the persistent outbox, runs each send on a task
// of its own, autosaves drafts and settles the sends that an earlier run left
// unfinished. It has no connection, session or event emitter of its own:
// everything it reads or changes outside its memory goes through `Deps`, a
// record of plain functions and shared objects that the engine fills once.
//
// Files: composer.cpp (construction, tasks, shared helpers), validate.cpp
// (Validate, InspectFiles, address lists), prepare.cpp (Prepare and the
// copies of a reopened draft's attachments), build_input.cpp (the input of
// the MIME writer), files.h/.cpp (attachment files: checks, safe opening,
// media types, private temporary folders), send.cpp (admission into the
// outbox and the send task), drafts.cpp (autosave), recover.cpp (settling
// the outbox rows an earlier run left).
//
// The rule of the outbox: a message is never sent twice. Each phase of a
// send is durable in its outbox row before the next begins; a row that says
// "appending" (or "done") is delivered and only gets its follow-up work, any
// other row left at start-up becomes a draft and is never sent again.
//
// May call: base, model, store, config (the configuration directory, which
// attachments are never taken from), mime, sanitize, and the SMTP layer's
// error classification (smtpx). Holds the credential store for the engine
// without calling it (secrets, declared only). Knows nothing of IMAP, SMTP
// connections, sessions or the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "compose/files.h"
#include "mime/build.h"
#include "mime/part.h"
#include "model/records.h"
#include "store/store.h"

namespace orvesta::secrets {
class Store;
}

namespace orvesta::compose {

// The user agent written into every message the composer builds.
inline constexpr char kUserAgent[] = "Orvesta";

// The most autosave tracks kept; the least recently used goes first.
inline constexpr size_t kMaxDraftTracks = 256;

// The most request ids one States call answers.
inline constexpr size_t kMaxStateQueries = 1000;

// The flags a delivered answer or forward puts on the original.
inline constexpr char kFlagAnswered[] = "\\Answered";
inline constexpr char kFlagForwarded[] = "$Forwarded";

// What an autosave plans before it queues its copy.
struct draftPlan {
  uint32_t replace_uid = 0;               // the copy the new one replaces; 0 for none
  bool replaces_draft_ref = false;        // replace_uid is the reopened draft's
  std::set<std::string> found;            // pending Message-IDs found in the cache
  std::vector<model::MessageRef> remove;  // older copies to remove
};

// Where the message a request continues (its DraftRef) lives. Only a
// message of the account's Drafts folder is replaced by the request's
// saves; one flagged \Draft in another folder stays there until the
// request is delivered or discarded. Anything else is no draft and is
// never removed.
enum class draftRefPlace { none, drafts, elsewhere };

// The message of an outbox row built again as a draft.
struct rebuilt {
  model::Bytes raw;
  std::string message_id;
};

// The collaborators of the composer, filled once by the engine. Every field
// may be left empty: `New` fills Log, Emit and Now with defaults; an
// operation that needs another missing field fails with "internal"
// "compose: <Field> is not wired", or skips the step that uses it.
struct Deps {
  // 1. Outbox rows, role folders, cached UIDs and summaries of Drafts.
  std::shared_ptr<store::Store> Store;
  // 2. Carried for the engine; the composer never reads it.
  std::shared_ptr<secrets::Store> Secrets;
  // 3. Publishes one progress record (as mail:send-progress); never called
  // while a composer lock is held.
  std::function<void(const model::SendProgress&)> Emit;
  // 4. Every log line of the composer.
  std::shared_ptr<Logger> Log;
  // 5. Creation times of outbox rows, the Date of built messages, the last
  // use of autosave tracks.
  std::shared_ptr<Clock> Now;
  // 6. A copy of the account's settings, or nothing when it is unknown.
  std::function<std::optional<model::AccountConfig>(std::string_view account_id)> Account;
  // 7. Carried for the engine; the composer never calls it.
  std::function<std::shared_ptr<model::TokenSource>(std::string_view account_id)> Token;
  // 8. The decoded bytes of one part of a stored message, or nothing.
  std::function<Result<std::optional<mime::DecodedPart>>(const Context&, const model::PartRef&)> OpenPart;
  // 9. The opened message (sanitised detail), or nothing; the flag allows
  // remote content and the composer always passes false.
  std::function<Result<std::optional<model::MessageDetail>>(const Context&, const model::MessageRef&,
                                                            bool allow_remote)>
      Body;
  // 10. Queues, durably, the upload of a message ("appendSent" or
  // "appendDraft"); the store keeps the bytes until it is done.
  std::function<Status(const Context&, std::string_view account_id, std::string_view kind, const model::Bytes& raw,
                       const store::OpPayload& payload)>
      EnqueueAppend;
  // 11. Queues, durably, adding one flag ("\Answered" or "$Forwarded").
  std::function<Status(const Context&, const model::MessageRef&, std::string_view flag)> EnqueueFlag;
  // 12. Queues, durably, the removal of one stored message.
  std::function<Status(const Context&, const model::MessageRef&)> EnqueueExpunge;
  // 13. Delivers the message over SMTP with the account's settings and
  // password; the server's final reply text. Honours the context's deadline.
  std::function<Result<std::string>(const Context&, const model::AccountConfig&, std::string_view from,
                                    const std::vector<std::string>& to, const model::Bytes& raw)>
      SendMail;
  // 14. Called once just before each send task starts; the function it
  // returns (may be empty) is called once when that task has ended.
  std::function<std::function<void()>()> BackgroundWork;
};

// The autosave state of one compose request.
struct draftTrack {
  // Message-IDs of autosaved copies queued for upload and not yet found as
  // cached messages of the Drafts folder.
  std::vector<std::string> pending;
  // The reopened draft named by the request's DraftRef was already replaced.
  bool draftRefDone = false;
  // The clock's time (Unix ms) of the last autosave; the oldest goes first.
  int64_t used = 0;
};

class Composer {
 public:
  // A composer over `d`: an absent Log drops every record, an absent Emit
  // does nothing, an absent Now is the system clock; the other fields stay
  // as they come.
  static std::shared_ptr<Composer> New(Deps d);

  // Waits for every send task still running, then joins their threads.
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // Blocks until every task started by startTask has ended; cancels nothing.
  void Wait();
  // Wait with a deadline; true when every task ended before it.
  bool WaitUntil(MonoTime deadline);

  // A new request answering, forwarding or reopening the stored message
  // `ref` (mode "reply", "replyAll", "forward" or "draft"); not validated.
  Result<model::ComposeRequest> Prepare(const Context& ctx, std::string_view mode, const model::MessageRef& ref);

  // Checks and normalises `req` in place; `sending` asks for a recipient.
  // Every failure is a MailError naming the field at fault.
  Status Validate(model::ComposeRequest* req, bool sending) const;

  // Admits the request into the outbox and starts its send task; returns
  // at once. A request id already sent in this run, or with an outbox row,
  // gives back that send's handle and sends nothing.
  Result<model::SendHandle> Send(const Context& ctx, const model::ComposeRequest& req);

  // Queues the upload of the request as a draft, replacing the earlier
  // autosaved copy that the Drafts folder's cache shows, and the removal
  // of the others. A request that is being sent, was delivered or was
  // discarded is not saved: that is an error, never a silent success.
  Status SaveDraft(const Context& ctx, const model::ComposeRequest& req);

  // Forgets a request the user discarded: queues the removal of its
  // reopened draft and of every copy saved of it (or of the requests it
  // replaces) that the Drafts folder's cache shows. A copy whose upload is
  // still queued leaves the queue; one uploaded but not cached yet is
  // removed once the cache shows it (after the next sync of Drafts). Later
  // saves of the request fail. The first error of queuing a removal.
  Status Discard(const Context& ctx, const model::ComposeRequest& req);

  // What became of each request id, in the order given: sent (its "done"
  // published, or its row left delivered by an earlier run), failed,
  // sending (admitted, not ended yet), discarded, or unknown. Sends of
  // earlier runs are known by their outbox rows and, once recovery has
  // settled them, by what it recorded. At most kMaxStateQueries ids.
  Result<std::vector<model::ComposeState>> States(const Context& ctx, const std::vector<std::string>& ids);

  // The account's folder `folder_id` was synced: the copies of sent and
  // discarded requests that the Drafts cache shows now are removed.
  void FolderSynced(const Context& ctx, std::string_view account_id, int64_t folder_id);

  // Settles every outbox row that an earlier run left: delivered ones get
  // their Sent copy, flag and draft removal queued, the others become
  // drafts. Rows of sends of this run are left alone. The first error.
  Status Recover(const Context& ctx);

  // ---- Helpers shared by the composer's files (and its tests) ----

  const Deps& deps() const { return d; }

  // The account's settings from the Account dependency; nothing when it is
  // absent or does not know the account.
  std::optional<model::AccountConfig> account(std::string_view account_id) const;

  // The mailbox of the role "sent" or "drafts": the account's configured
  // name, else the name of the store's folder with that role, else empty
  // (the upload then uses the account's role folder).
  std::string roleMailbox(const Context& ctx, std::string_view role, const model::AccountConfig& acct) const;

  // The function that BackgroundWork returned, or one that does nothing.
  std::function<void()> backgroundWork() const;

  // Publishes one SendProgress through Emit.
  void progress(std::string_view send_id, std::string_view request_id, std::string_view account_id,
                std::string_view phase, std::string_view message, std::string_view code = {}) const;

  // Runs `task` on a thread of `tasks`: BackgroundWork is
  // called just before it starts and its release once it has ended. A
  // failure to start the thread releases at once and is returned. The
  // composer joins the thread, so the task must not own the composer
  // (capture `this`, not a shared_ptr to it).
  Status startTask(std::function<void()> task);

  // ---- Send admission and the send task (send.cpp) ----

  // Whether the request id was sent in this run or has an outbox row.
  bool sendStarted(const Context& ctx, std::string_view request_id);
  // Why a save of the request id would save nothing: it is being sent or
  // was delivered (a failed send may be saved); none otherwise.
  Status saveAllowed(const Context& ctx, std::string_view request_id, std::string_view account_id);
  // Queues the Sent copy of a delivered message.
  Status enqueueSent(const Context& ctx, const model::Bytes& raw, std::string_view message_id,
                     const model::AccountConfig& acct, std::string_view send_id) const;
  // The body of a send task.
  void pipeline(int64_t row_id, const std::string& send_id, const std::string& message_id,
                const model::ComposeRequest& req, const model::AccountConfig& acct);
  // Marks the row "appending": three tries, 200 ms and 400 ms apart.
  // Failures go to `log` (the send's logger), else the composer's.
  bool markAppending(int64_t row_id, Logger* log = nullptr) const;
  // Deletes the row; a failure is logged. Whether it is gone.
  bool deleteOutboxRow(int64_t row_id, Logger* log = nullptr) const;
  // Queues the Sent copy, the flag on the original and the removal of the
  // drafts this message replaces. The warning for the user (empty when
  // none) and whether the Sent copy was queued or not needed.
  std::pair<std::string, bool> afterDelivery(const Context& ctx, const model::ComposeRequest& req,
                                             std::string_view send_id, std::string_view message_id,
                                             const model::AccountConfig& acct, const model::Bytes& raw);

  // ---- Autosave (drafts.cpp) ----

  draftPlan planDraftSave(const Context& ctx, const model::ComposeRequest& req, const model::AccountConfig& acct);
  void commitDraftSave(const Context& ctx, const model::ComposeRequest& req, std::string_view message_id,
                       const draftPlan& plan);
  Status appendDraft(const Context& ctx, const model::Bytes& raw, std::string_view message_id, uint32_t replace_uid,
                     const model::AccountConfig& acct) const;
  // The account's Drafts folder id (0 when none is known) and the UID of
  // each listed Message-ID found among its cached messages.
  std::pair<int64_t, std::map<std::string, uint32_t>> resolveDraftUIDs(const Context& ctx,
                                                                       const std::vector<std::string>& ids,
                                                                       const model::AccountConfig& acct) const;
  // The id of the account's Drafts folder in the store, 0 when none is known.
  int64_t draftsFolderID(const Context& ctx, const model::AccountConfig& acct) const;
  // Where the request's DraftRef lives (none without one, or when it names
  // no draft of the account).
  draftRefPlace placeOfDraftRef(const Context& ctx, const model::ComposeRequest& req,
                                const model::AccountConfig& acct) const;
  // Copies of a request that is delivered or discarded and that the Drafts
  // cache does not show: their uploads still queued leave the queue, and
  // all are remembered so that each is removed once the cache shows it.
  // Under draftMu.
  void forgetCopies(const Context& ctx, const model::AccountConfig& acct, const std::set<std::string>& missing);
  void pruneDraftTracks();
  // Makes the tracks of the request ids that `req` replaces its own (the
  // copies saved under them join its pending list). Under draftMu.
  void adoptDraftTracks(const model::ComposeRequest& req);
  // Removes the copies of sent and discarded requests that the account's
  // Drafts cache shows now, and forgets those remembered too long. Under
  // draftMu.
  void sweepUnwanted(const Context& ctx, const model::AccountConfig& acct);
  // The drafts a delivered send removes; forgets the request's track.
  std::vector<model::MessageRef> draftsReplacedBySend(const Context& ctx, const model::ComposeRequest& req,
                                                      const model::AccountConfig& acct);
  // The number of autosave tracks kept (for tests).
  size_t draftTracks();
  // The request whose autosave track holds the copy with this Message-ID.
  std::optional<std::string> requestThatSaved(std::string_view message_id);
  std::optional<draftTrack> trackOf(const std::string& request_id);

  // ---- Recovery (recover.cpp) ----

  bool ownedByThisRun(const store::OutboxRow& row);
  // Records how recovery settled (or kept) the row of request `req`, before
  // the row goes: States answers with it, and a new Send of the request id
  // gets the row's handle back and sends nothing.
  void recordRecovered(const store::OutboxRow& row, const model::ComposeRequest& req, std::string_view phase,
                       std::string_view message, std::string_view code);
  Status recoverDelivered(const Context& ctx, const model::ComposeRequest& req, const model::AccountConfig& acct,
                          const store::OutboxRow& row) const;
  Status recoverRow(const Context& ctx, model::ComposeRequest req, const model::AccountConfig& acct,
                    const store::OutboxRow& row) const;
  Result<rebuilt> rebuild(const Context& ctx, const model::ComposeRequest& req, std::string_view message_id) const;

  // Copies every server part of `atts` into a private temporary file
  // (only for reopened drafts); a part that cannot be copied stays a
  // server part, and the failure is logged.
  void localizeAttachments(const Context& ctx, std::vector<model::ComposeAttachment>& atts) const;

  // The input of the MIME writer for a validated request.
  mime::BuildInput buildInput(const Context& ctx, const model::ComposeRequest& req, std::string_view message_id,
                              bool include_bcc) const;
  // Each attachment with a function that opens its bytes when the writer
  // reads it: local files safely (files.h), server parts through OpenPart.
  std::vector<mime::BuildAttachment> buildAttachments(const Context& ctx,
                                                      const std::vector<model::ComposeAttachment>& atts) const;

 private:
  explicit Composer(Deps deps);

  Deps d;
  std::mutex mu;                    // guards inflight and sent
  std::set<std::string> inflight;   // send ids whose task is running in this run
  std::mutex sendMu;                // serialises the admission of sends
  std::map<std::string, model::SendHandle> sent;  // request id -> handle of its ended send
  // Request id -> the last progress ("done" or "failed") its send published.
  std::map<std::string, model::SendProgress> outcomes;
  std::mutex draftMu;               // guards drafts
  std::map<std::string, draftTrack> drafts;       // request id -> autosave state
  // Discarded request ids, the oldest first (at most kMaxDraftTracks), and
  // per account the Message-IDs of the copies of discarded and delivered
  // requests not found in the cache yet, with the time they were given up.
  // Guarded by draftMu.
  std::list<std::string> discarded;
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> unwantedCopies;

  // The send tasks, joined once they have ended (at the next start) or when
  // the composer goes.
  std::unique_ptr<TaskGroup> tasks;
};

// ---- Free functions ----

// A new Message-ID without angle brackets: 32 hexadecimal digits, "@" and
// the domain of the sender address ("localhost" when it has none).
std::string newMessageID(std::string_view sender);

// The envelope recipients: To, Cc, then Bcc, trimmed, each address once
// whatever its letter case (the first form wins).
std::vector<std::string> recipients(const model::ComposeRequest& req);

// The time a delivery of `size` bytes may take: 300 s plus 1 s per 51,200
// bytes begun.
Duration smtpBudget(size_t size);

// The flag a delivered message of `mode` puts on the message it answers or
// forwards; empty for none.
std::string answerFlag(std::string_view mode);

// A Message-ID as compared: trimmed, stripped of angle brackets, lower case.
std::string normMsgID(std::string_view id);

// Turns local file paths into attachments (one per path, in order); the
// first error ends the call.
Result<std::vector<model::ComposeAttachment>> InspectFiles(const std::vector<std::string>& paths);

// The cleaned list: entries with a blank name and address dropped, the
// others checked and normalised by the MIME layer under `field`.
Result<std::vector<model::Address>> validateList(const std::vector<model::Address>& list, std::string_view field);

// The account's sender address: display name and e-mail, trimmed.
model::Address identity(const model::AccountConfig& acct);

// The attachments of a stored message as server parts to forward.
std::vector<model::ComposeAttachment> forwardAttachments(std::string_view account_id, int64_t folder_id,
                                                         uint32_t uid, const model::MessageDetail& detail);

// A file name that is safe to create: reserved characters as "_", NULs
// removed, trimmed; "attachment" when nothing usable is left.
std::string safeFileName(std::string_view name);

// The message of the MailError in the chain when it has one, else the
// error's own text.
std::string errText(const Error& err);

// A context with a 10 s limit that does not derive from any caller, for
// bookkeeping that must complete when the caller has gone.
std::pair<Context, CancelFunc> shortCtx();

// A MailError with code, message and field (not retryable), stamped with
// the account id when one is given.
Error fieldError(std::string_view code, std::string_view field, std::string message,
                 std::string_view account_id = {});

}  // namespace orvesta::compose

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
// media types, private temporary folders).
//
// May call: base, model, store, mime, sanitize. Knows nothing of IMAP, SMTP,
// sessions or the interface.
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

  // Runs `task` on a thread of its own, counted in `wg`: BackgroundWork is
  // called just before it starts and its release once it has ended. A
  // failure to start the thread releases at once and is returned. The
  // composer joins the thread, so the task must not own the composer
  // (capture `this`, not a shared_ptr to it).
  Status startTask(std::function<void()> task);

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

  // Joins the threads of tasks that have ended.
  void reapTasks();

  Deps d;
  std::mutex mu;                    // guards inflight and sent
  std::set<std::string> inflight;   // send ids whose task is running in this run
  WaitGroup wg;                     // counts the running send tasks
  std::mutex sendMu;                // serialises the admission of sends
  std::map<std::string, model::SendHandle> sent;  // request id -> handle of its ended send
  std::mutex draftMu;               // guards drafts
  std::map<std::string, draftTrack> drafts;       // request id -> autosave state

  // The threads of the tasks started here, joined once they have ended (at
  // the next start) or when the composer goes. Guarded by tasksMu alone,
  // which is never held while another lock is taken.
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasksMu;
  std::list<task> tasks;
};

// ---- Free functions ----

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

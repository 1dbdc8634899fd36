// The IMAP client: one connection, driven by the one thread that owns it
// (Abort and State may be called from any thread).
//
// Commands are tagged and may be pipelined: Send writes a command (waiting
// for continuation requests of its synchronising literals while reading
// whatever else arrives) and returns a ticket; Wait reads responses until
// that command's completion. Untagged responses go to the first pending
// command whose data handler claims them; EXISTS, EXPUNGE, FETCH and
// VANISHED that no command claims go to the unsolicited-data handlers.
// Every command's responses are read to its completion, also on failure,
// so the connection stays usable; a tagged NO or BAD is an ImapError with
// the response code and text. An untagged response that was read whole
// but does not parse fails every command in flight with a BadDataError
// (the connection goes on); one that cannot even be read whole (a line,
// literal or response over its cap), a completion that does not parse, or
// more untagged data than a command may collect ends the client with a
// BadDataError. A context that ends while a command is awaited leaves the
// command pending and abandoned: its data handler is dropped, and before
// the next command is sent its responses are read to its completion
// (within ClientOptions::abandoned_drain, else the client ends), so one
// command's data never goes to another. A read or write failure of the
// connection itself ends the client. While a command waits for its answer
// the socket is marked awaiting, so that the stall watchdog (net) cuts a
// server gone silent in the middle of a response.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "imapx/encode.h"
#include "imapx/numset.h"
#include "imapx/parser.h"
#include "imapx/protocol_types.h"
#include "net/conn.h"
#include "net/tls.h"

namespace orvesta::imapx {

// Capability names as the server listed them; tests are exact and
// without regard to case.
class CapSet {
 public:
  CapSet() = default;
  explicit CapSet(std::vector<std::string> names);
  bool Has(std::string_view name) const;
  const std::vector<std::string>& Names() const { return names_; }
  bool Empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;  // upper case
};

enum class ConnState { NotAuthenticated, Authenticated, Selected, Logout };

// One selection (SELECT or EXAMINE): a fresh object each time, so callers
// can tell two selections of the same mailbox apart. The message count
// follows EXISTS and EXPUNGE while the selection lasts.
struct Mailbox {
  uint64_t selection_id = 0;  // unique per client and process
  std::string name;
  bool read_only = false;
  uint32_t exists = 0;
  uint32_t recent = 0;
  uint32_t uid_validity = 0;
  uint32_t uid_next = 0;
  std::optional<uint32_t> first_unseen;
  uint64_t highest_modseq = 0;
  bool no_modseq = false;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
};

struct ClientOptions {
  Limits limits;
  std::shared_ptr<Logger> log;
  // Unsolicited data, called on the thread that reads the connection.
  std::function<void(uint32_t count)> on_exists;
  std::function<void(uint32_t seq)> on_expunge;
  std::function<void(const FetchData&)> on_fetch;
  std::function<void(const VanishedData&)> on_vanished;
  // Decodes RFC 2047 encoded words in envelope subjects and address names
  // of FETCH data; none leaves them as sent.
  std::function<std::string(std::string_view)> decode_words;
  // How long the next command waits for the end of one given up on
  // before the connection is ended instead.
  Duration abandoned_drain = std::chrono::seconds(10);
};

// Caps on the untagged data one command collects: the wire bytes and the
// number of the responses its data handler claims. Past either, the
// command fails with a BadDataError and the client ends (the rest of an
// answer that large is not read). Unsolicited data is never counted.
struct CollectCaps {
  size_t max_bytes = SIZE_MAX;
  size_t max_count = SIZE_MAX;
};

struct FetchOptions {
  uint64_t changed_since = 0;  // CHANGEDSINCE when above 0
  // Which FETCH responses belong to the command; the others go to the
  // unsolicited-data handler. None: every one.
  std::function<bool(const FetchData&)> claims;
  // Caps on the FETCH data the command collects; none: unbounded (the
  // callback streams it away).
  std::optional<CollectCaps> caps;
};

// The UIDs of a COPYUID response code.
struct CopyUID {
  uint32_t uid_validity = 0;
  NumSet src, dst;
};
// The APPENDUID response code.
struct AppendUID {
  uint32_t uid_validity = 0;
  uint32_t uid = 0;
};

struct ListOptions {
  bool subscribed = false;          // selection option SUBSCRIBED (LIST-EXTENDED)
  bool return_special_use = false;  // return option SPECIAL-USE
  bool lsub = false;                // send LSUB instead of LIST
};

enum class IdleEvent { Data, Timeout };

class Client {
 public:
  // Takes the connection; nothing is read yet (see ReadGreeting).
  Client(std::unique_ptr<net::Conn> conn, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A number never reused by another client of this process.
  uint64_t Id() const { return id_; }
  ConnState State() const { return state_.load(std::memory_order_acquire); }
  net::Conn& Conn() { return *conn_; }
  const net::Conn& Conn() const { return *conn_; }
  // The caps this client reads with.
  const Limits& ReaderLimits() const { return opts_.limits; }

  // Reads the greeting: OK (not authenticated) or PREAUTH; BYE fails.
  Status ReadGreeting(const Context& ctx);
  // The greeting's text and code, once read.
  const StatusResponse& Greeting() const { return greeting_; }

  // Thread-safe: closes the connection at once (no LOGOUT); every blocked
  // and later operation fails with a "closed" network error.
  void Abort();
  // Owner: closes the connection.
  void Close();

  // ---- generic commands ----
  using DataHandler = std::function<bool(Response&)>;
  // Writes the command; returns its ticket for Wait. `caps` bounds what
  // its data handler collects (none: Limits::max_collected bytes).
  Result<uint64_t> Send(const Context& ctx, const Command& cmd, DataHandler on_data = {},
                        std::optional<CollectCaps> caps = std::nullopt);
  // Reads until the command completes: its tagged OK, an ImapError, or
  // the BadDataError of data it could not read.
  Result<StatusResponse> Wait(const Context& ctx, uint64_t ticket);
  Result<StatusResponse> Execute(const Context& ctx, const Command& cmd, DataHandler on_data = {},
                                 std::optional<CollectCaps> caps = std::nullopt);
  // Gives up on a command sent and not yet awaited (or whose Wait ended):
  // its data handler is dropped at once and its responses are read to its
  // completion before the next command is sent, as for a Wait whose context
  // ended. An unknown or completed ticket is forgotten.
  void Abandon(uint64_t ticket);
  // Whether a command sent and not yet awaited has been answered, without
  // reading anything: nothing while its completion has not been read, true
  // for an OK, false for a refusal, for data it could not read and for a
  // broken connection. Its Wait then returns at once.
  std::optional<bool> Answered(uint64_t ticket) const;
  // Reads and dispatches one response (tests and IDLE loops).
  Status ReadOne(const Context& ctx);
  // Number of commands sent and not yet completed.
  size_t PendingCount() const { return pending_.size(); }
  // A fresh command that is written with the right literal form for this
  // server (LITERAL+ / LITERAL-).
  uint64_t NonSyncLiteralMax() const;

  // ---- capabilities ----
  // The known capabilities; sends CAPABILITY when none are known (after
  // STARTTLS and after a login that announced none).
  Result<CapSet> Capabilities(const Context& ctx);
  const std::optional<CapSet>& KnownCapabilities() const { return caps_; }

  // ---- connection and login ----
  // STARTTLS, then the TLS handshake; never falls back to plain text (on
  // any failure the client is unusable and must be closed). Bytes that
  // arrived after the OK and before the handshake are an error. The
  // capabilities are forgotten, so the next Capabilities() asks again.
  Status StartTLS(const Context& ctx, const net::TlsConfig& tls);
  Status Login(const Context& ctx, std::string_view user, std::string_view password);
  // SASL exchange. `initial` is the initial client response (sent with
  // SASL-IR when offered); `next` answers each server challenge (decoded);
  // when it fails, the exchange is cancelled with "*" and its error returned.
  using SaslNext = std::function<Result<std::string>(std::string_view challenge)>;
  Status Authenticate(const Context& ctx, std::string_view mechanism, std::optional<std::string> initial,
                      SaslNext next);
  Status AuthenticatePlain(const Context& ctx, std::string_view user, std::string_view password,
                           std::string_view authzid = {});
  Status AuthenticateLogin(const Context& ctx, std::string_view user, std::string_view password);
  Status Logout(const Context& ctx);
  Status Noop(const Context& ctx);
  Result<std::vector<std::string>> Enable(const Context& ctx, const std::vector<std::string>& caps);

  // ---- mailboxes ----
  // SELECT, or EXAMINE when `read_only`; (CONDSTORE) when asked. The old
  // selection ends when the command is sent, also when it fails.
  Result<std::shared_ptr<const Mailbox>> Select(const Context& ctx, std::string_view name, bool read_only,
                                                bool condstore = false);
  // The current selection, or null.
  std::shared_ptr<const Mailbox> Selected() const { return selected_; }
  Status Unselect(const Context& ctx);
  Result<std::vector<ListData>> List(const Context& ctx, std::string_view ref, std::string_view pattern,
                                     const ListOptions& opts = {});
  Result<NamespaceData> Namespace(const Context& ctx);
  // STATUS with the given item names ("MESSAGES", "UIDNEXT", ...).
  Result<StatusData> MailboxStatus(const Context& ctx, std::string_view name,
                                   const std::vector<std::string>& items);
  Status Create(const Context& ctx, std::string_view name);
  Status Delete(const Context& ctx, std::string_view name);
  Status Rename(const Context& ctx, std::string_view from, std::string_view to);
  Status Subscribe(const Context& ctx, std::string_view name);
  Status Unsubscribe(const Context& ctx, std::string_view name);

  // ---- messages ----
  // FETCH (UID FETCH when `uid`) of `items`, protocol text this code owns
  // such as "(UID FLAGS BODY.PEEK[1.MIME])". Each FETCH response goes to
  // `on_fetch` as it arrives; after it fails, later ones are read and
  // dropped, and its error is returned once the command completed. Every
  // FETCH response read during the command goes to it (with `opts.claims`,
  // those it claims); one that does not parse fails the command with its
  // BadDataError in the same way.
  Status Fetch(const Context& ctx, const NumSet& set, bool uid, std::string_view items,
               std::function<Status(FetchData&&)> on_fetch, uint64_t changed_since = 0);
  Status Fetch(const Context& ctx, const NumSet& set, bool uid, std::string_view items,
               std::function<Status(FetchData&&)> on_fetch, const FetchOptions& opts);
  // STORE (UID STORE) with `op` one of "+FLAGS", "-FLAGS", "FLAGS", each
  // optionally ".SILENT"; FETCH data in reply is dropped.
  Status Store(const Context& ctx, const NumSet& set, bool uid, std::string_view op,
                        const std::vector<std::string>& flags, std::optional<uint64_t> unchanged_since = {});
  // COPY / MOVE (UID when `uid`): the COPYUID code when the server sent one
  // (MOVE sends it in an untagged OK before the expunges).
  Result<std::optional<CopyUID>> Copy(const Context& ctx, const NumSet& set, bool uid, std::string_view dest);
  Result<std::optional<CopyUID>> Move(const Context& ctx, const NumSet& set, bool uid, std::string_view dest);
  // EXPUNGE, or UID EXPUNGE of `uids` when given; returns the expunged
  // sequence numbers.
  Result<std::vector<uint32_t>> Expunge(const Context& ctx, const NumSet* uids = nullptr);
  // APPEND; `date` (Unix seconds) 0 for none.
  Result<std::optional<AppendUID>> Append(const Context& ctx, std::string_view mailbox,
                                          const std::vector<std::string>& flags, int64_t date,
                                          std::string_view message);
  // SEARCH / UID SEARCH; CHARSET UTF-8 when the criteria need it. The
  // numbers as the server listed them.
  Result<std::vector<uint32_t>> Search(const Context& ctx, bool uid, const SearchCriteria& c);
  // ESEARCH form: SEARCH RETURN (<returns>), e.g. {"ALL"} or {"COUNT"}.
  Result<ESearchData> ESearch(const Context& ctx, bool uid, const SearchCriteria& c,
                              const std::vector<std::string>& returns);

  // ---- IDLE ----
  // Sends IDLE and waits for the continuation request.
  Status IdleStart(const Context& ctx);
  // Waits for unsolicited data (EXISTS, EXPUNGE, FETCH, VANISHED) for at
  // most `max`: Data when some arrived since IdleStart or the last Data,
  // Timeout; the context's error; the connection's error at its end.
  Result<IdleEvent> IdleWait(const Context& ctx, Duration max);
  // Sends DONE and reads to the IDLE's completion.
  Status IdleDone(const Context& ctx);

 private:
  struct Pending {
    uint64_t ticket = 0;
    std::string tag;
    std::string name;
    DataHandler on_data;
    std::function<Result<std::string>(const Continuation&)> on_cont;
    std::optional<StatusResponse> done;
    bool cont_seen = false;
    bool last_answer = false;  // on_cont just gave the exchange's last answer
    bool cont_closed = false;  // no further continuation is answered
    bool abandoned = false;    // its Wait ended with the context
    Error failed;              // data it may own could not be read
    CollectCaps caps;
    size_t collected_bytes = 0, collected_count = 0;
  };

  Result<Response> ReadResponse(const Context& ctx);
  // A command sent is still owed its completion (or its "+"); an IDLE
  // that got its "+" owes nothing.
  bool AnswerOwed() const;
  void Dispatch(Response& r);
  Error Broken(Error e);
  Error CheckUsable() const;
  Pending* Find(uint64_t ticket);
  bool HasAbandoned() const;
  Status DrainAbandoned(const Context& ctx);
  Status WriteRaw(const Context& ctx, std::string_view bytes);
  void DecodeWords(FetchData& f) const;

  const uint64_t id_;
  std::unique_ptr<net::Conn> conn_;
  ClientOptions opts_;
  std::atomic<ConnState> state_{ConnState::NotAuthenticated};
  StatusResponse greeting_;
  std::optional<CapSet> caps_;
  uint64_t caps_gen_ = 0;
  std::shared_ptr<Mailbox> selected_;
  std::vector<std::unique_ptr<Pending>> pending_;
  Pending* awaiting_cont_ = nullptr;
  Context io_ctx_;  // the context of the read in progress (continuation replies)
  uint64_t next_tag_ = 1;
  Error broken_;
  std::string bye_text_;
  bool saw_bye_ = false;
  // A response being read (kept across a context's end).
  RawResponse resp_;
  size_t resp_size_ = 0;
  uint64_t resp_literal_left_ = 0;
  size_t last_size_ = 0;  // wire size of the response being dispatched
  // IDLE
  std::optional<uint64_t> idle_ticket_;
  bool idle_data_ = false;
};

}  // namespace orvesta::imapx

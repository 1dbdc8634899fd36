/*
 * Runs the client side of one IMAP connection: it writes commands, reads responses and hands each
 * response to the command that claims it. Send files a Pending entry and writes the command; Wait
 * then alternates ReadResponse and Dispatch until that entry has its tagged completion, and
 * Execute joins the two for the named commands further down. Dispatch also keeps the capabilities,
 * the selected mailbox and the IDLE news current, whoever claims the data. The first fatal error
 * stays in broken_ and is what later calls report. ReadGreeting comes first, since it sets the
 * state that StartTLS tests, and a running IDLE must be ended before the next Send.
 */
#include "imapx/client.h"

#include <algorithm>

#include "base/scope.h"
#include "base/text.h"
#include "imapx/errors.h"
#include "imapx/mutf7.h"
#include "net/errors.h"

namespace orvesta::imapx {

namespace {

// Both counters are raised before use, so the first id is 1, and they are atomic so that clients
// on different threads get different ids.
std::atomic<uint64_t> g_client_ids{0};
std::atomic<uint64_t> g_selection_ids{0};

// Changes ASCII letters only, whatever the locale: 'a' is 97 and becomes 65, 'A'. Bytes of UTF-8
// sequences stay as they are.
std::string Upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return o;
}

bool IsCtxErr(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

// A missing response code becomes an empty string, which leaves the text to decide how the refusal
// is classified.
Error Refusal(const StatusResponse& r, const std::string& command) {
  return Error(std::make_shared<ImapError>(r.status, r.code ? r.code->name : std::string(),
                                           r.code ? r.code->arg : std::string(), WithoutTimingNote(r.text),
                                           command));
}

}  // namespace

// Names are stored in upper case and Has raises its argument the same way, so "idle" finds "IDLE".
CapSet::CapSet(std::vector<std::string> names) {
  names_.reserve(names.size());
  for (auto& n : names) names_.push_back(Upper(n));
}

bool CapSet::Has(std::string_view name) const {
  std::string u = Upper(name);
  return std::find(names_.begin(), names_.end(), u) != names_.end();
}

Client::Client(std::unique_ptr<net::Conn> conn, ClientOptions opts)
    : id_(++g_client_ids), conn_(std::move(conn)), opts_(std::move(opts)) {
  // With a logger in place from the start, the other methods can log without testing for null.
  if (!opts_.log) opts_.log = DiscardLogger();
}

Client::~Client() { Close(); }

// Sets the state and aborts the connection but leaves broken_ alone; CheckUsable asks the
// connection itself whether it was aborted.
void Client::Abort() {
  state_.store(ConnState::Logout, std::memory_order_release);
  conn_->Abort();
}

void Client::Close() {
  state_.store(ConnState::Logout, std::memory_order_release);
  conn_->Close();
  // An earlier failure is kept, so a caller that comes after Close still learns what first went
  // wrong.
  if (!broken_) broken_ = net::ClosedErr();
}

// Ends the client and returns the error to report. Only the first call records its error; a later
// one gets that first error back, not its own argument, so follow-on failures do not hide the
// reason.
Error Client::Broken(Error e) {
  if (!broken_) {
    // An end of file after a BYE was announced, so the server's own farewell text goes into the
    // error in place of a bare EOF.
    if (saw_bye_ && net::IsEOF(e)) {
      e = Annotate("imap: connection closed by the server (BYE " + bye_text_ + "): EOF", e);
    }
    broken_ = e;
  }
  state_.store(ConnState::Logout, std::memory_order_release);
  conn_->Abort();
  return broken_;
}

// The recorded error comes before the aborted check because it names the cause, where the other
// can say only "closed".
Error Client::CheckUsable() const {
  if (broken_) return broken_;
  if (conn_->Aborted()) return net::ClosedErr();
  return {};
}

// The largest literal that may be sent without waiting for the server's "+". LITERAL+ allows any
// size, LITERAL- and IMAP4rev2 allow 4096 bytes, and unknown capabilities count as no support.
uint64_t Client::NonSyncLiteralMax() const {
  if (!caps_) return 0;
  if (caps_->Has("LITERAL+")) return UINT64_MAX;
  if (caps_->Has("LITERAL-") || caps_->Has("IMAP4rev2")) return 4096;
  return 0;
}

// The pointer stays good while pending_ grows, because the entries live on the heap, but it
// dangles once the entry is erased. Look it up again after Wait, which may erase it.
Client::Pending* Client::Find(uint64_t ticket) {
  for (auto& p : pending_) {
    if (p->ticket == ticket) return p.get();
  }
  return nullptr;
}

Status Client::WriteRaw(const Context& ctx, std::string_view bytes) {
  auto w = conn_->Write(ctx, bytes);
  // A write that did not finish leaves the server mid-command: the
  // connection cannot be used any more, whatever the cause.
  if (!w) return Fail(Broken(w.error()));
  return {};
}

// Tells whether silence from the server is suspicious now. An IDLE counts until its "+" has come,
// and again after IdleDone has cleared idle_ticket_.
bool Client::AnswerOwed() const {
  for (const auto& p : pending_) {
    if (p->done) continue;
    // An IDLE that has its "+" waits for news, which may never come.
    if (idle_ticket_ && p->ticket == *idle_ticket_ && p->cont_seen) continue;
    return true;
  }
  return false;
}

// Reads one whole response and can be resumed: the text, the literals and the count of missing
// literal bytes live in members. When the context ends in the middle, the next call goes on at the
// very byte where this one stopped, so the stream stays in step.
Result<Response> Client::ReadResponse(const Context& ctx) {
  if (auto e = CheckUsable()) return Fail(e);
  // Dispatch has no context argument; it uses this one when it must answer a continuation request.
  io_ctx_ = ctx;
  // While a command waits for its answer the stall watchdog counts the
  // server's silence, also in the middle of a response.
  const bool owed = AnswerOwed();
  if (owed) conn_->Sock()->SetAwaiting(true);
  auto unmark = Defer([&] {
    if (owed) conn_->Sock()->SetAwaiting(false);
  });
  const Limits& lim = opts_.limits;
  for (;;) {
    // Entered after a literal was announced below, or at once when an earlier call was interrupted
    // inside one.
    if (resp_literal_left_ > 0) {
      // Straight into the literal's own buffer, reserved at its full size:
      // the bytes are neither copied nor reallocated on the way.
      std::string& lit = resp_.literals.back();
      size_t before = lit.size();
      auto st = conn_->ReadFull(ctx, static_cast<size_t>(resp_literal_left_), lit);
      // Counted by what really arrived and before the error is looked at. If 400 of 1000 bytes
      // came before the context ended, 600 remain for the next call.
      resp_literal_left_ -= lit.size() - before;
      if (!st) {
        // An ended context leaves the connection usable. Any other failure, or an abort from
        // outside, ends the client.
        if (IsCtxErr(st.error()) && !conn_->Aborted()) return Fail(st.error());
        return Fail(Broken(st.error()));
      }
    }
    auto line = conn_->ReadLine(ctx, lim.max_line);
    if (!line) {
      const Error& e = line.error();
      if (IsCtxErr(e) && !conn_->Aborted()) return Fail(e);
      if (auto ne = e.Find<net::NetError>(); ne && ne->Kind() == net::NetErrKind::Limit) {
        return Fail(Broken(NewBadDataErr("a line longer than " + std::to_string(lim.max_line) + " bytes")));
      }
      return Fail(Broken(e));
    }
    resp_.text.append(*line);
    resp_size_ += line->size();
    if (resp_size_ > lim.max_response) {
      return Fail(Broken(NewBadDataErr("a response larger than " + std::to_string(lim.max_response) + " bytes")));
    }
    // A line ending in a marker such as {5} is followed by five raw bytes and then by more of the
    // same response, so the loop goes round again. A line without one completes the response.
    auto lit = TrailingLiteral(*line);
    if (!lit) break;
    // Both size checks run before reserve, so an absurd size in the marker is refused without the
    // memory being claimed.
    if (*lit > lim.max_literal) {
      return Fail(Broken(NewBadDataErr("a literal of " + std::to_string(*lit) + " bytes (the limit is " +
                                       std::to_string(lim.max_literal) + ")")));
    }
    // The announced size is added before a byte of it is read: with a limit of 1000 and 900
    // already taken, a literal of 200 fails here.
    if (resp_size_ + *lit > lim.max_response) {
      return Fail(Broken(NewBadDataErr("a response larger than " + std::to_string(lim.max_response) + " bytes")));
    }
    resp_.literals.emplace_back();
    resp_.literals.back().reserve(static_cast<size_t>(*lit));
    resp_literal_left_ = *lit;
    resp_size_ += static_cast<size_t>(*lit);
  }
  RawResponse raw = std::move(resp_);
  // The buffers are reset before parsing, so a response that does not parse leaves nothing behind
  // for the next one. Its size is kept in last_size_, which Dispatch charges to the command that
  // claims it.
  resp_ = RawResponse();
  last_size_ = resp_size_;
  resp_size_ = 0;
  auto r = ParseResponse(raw, lim);
  if (r) return r;

  const std::string first = raw.text.substr(0, raw.text.find_first_of("\r\n"));
  opts_.log->Debug("imapx: unparsable response",
                   {A("client", id_), A("line", Quote(first.substr(0, 120))), A("err", r.error())});
  std::string detail = r.error().Message();
  if (auto pe = r.error().Find<ProtocolError>()) detail = pe->Detail();
  // An untagged response was read whole, so the stream is still in step:
  // the commands it may belong to fail, the connection goes on. Anything
  // else (a completion or continuation that does not parse) would leave a
  // command waiting for ever, so it ends the client.
  if (!first.starts_with("* ")) return Fail(Broken(NewBadDataErr(detail)));
  BadData bad;
  bad.line = first;
  std::string_view rest = std::string_view(bad.line).substr(2);
  // Takes the leading number off the line: "12 FETCH (..." gives seq 12 and leaves "FETCH (...".
  // Digits that no space follows are not a sequence number, and seq goes back to 0.
  uint32_t seq = 0;
  size_t i = 0;
  while (i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9') seq = seq * 10 + static_cast<uint32_t>(rest[i++] - '0');
  if (i > 0 && i < rest.size() && rest[i] == ' ') {
    rest.remove_prefix(i + 1);
  } else {
    seq = 0;
  }
  bad.name = Upper(rest.substr(0, rest.find_first_of(" \r\n")));
  std::string what = bad.name.empty() ? std::string("response") : bad.name;
  uint32_t uid = 0;
  if (bad.name == "FETCH") {
    // The UID, when the line names one, tells the caller which message.
    std::string up = Upper(rest);
    for (size_t at = up.find("UID "); at != std::string::npos; at = up.find("UID ", at + 1)) {
      // The match must start a word, or the end of a longer name such as "GUID " would be read as
      // the message's UID.
      if (at > 0 && up[at - 1] != '(' && up[at - 1] != ' ') continue;
      uint64_t v = 0;
      size_t k = at + 4, st = k;
      while (k < up.size() && k - st < 10 && up[k] >= '0' && up[k] <= '9') v = v * 10 + static_cast<uint64_t>(up[k++] - '0');
      // The ten digits allowed can exceed 32 bits, so v is wider and a value that does not fit
      // leaves uid at 0, meaning not known.
      if (k > st && v <= UINT32_MAX) uid = static_cast<uint32_t>(v);
      break;
    }
    what += " of message " + std::to_string(seq);
    if (uid) what += " (UID " + std::to_string(uid) + ")";
  }
  bad.err = NewBadDataErr(what + ": " + detail, bad.name, seq, uid);
  return Response(std::move(bad));
}

// Rewrites the subject and the display names in place. It does nothing without a decoder or an
// envelope.
void Client::DecodeWords(FetchData& f) const {
  if (!opts_.decode_words || !f.envelope) return;
  auto& e = *f.envelope;
  if (e.subject) e.subject = opts_.decode_words(*e.subject);
  for (auto* list : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) {
    for (auto& a : *list) {
      if (a.name) a.name = opts_.decode_words(*a.name);
    }
  }
}

// Routes one response. Tagged completions, continuation requests and unreadable data are settled
// first and return. Other data updates the client's own state, is then offered to the pending
// commands in the order they were sent, and reaches the unsolicited-data callbacks only when no
// command claimed it. A fatal problem is left in broken_, which callers must check, since nothing
// is returned.
void Client::Dispatch(Response& r) {
  // Tagged completions.
  if (auto* sr = std::get_if<StatusResponse>(&r); sr && sr->Tagged()) {
    for (auto& p : pending_) {
      if (p->tag == sr->tag && !p->done) {
        // Read before the completion is moved away below. The raised generation tells Login and
        // Authenticate that the list is newer than their command.
        if (sr->code && sr->code->name == "CAPABILITY" && sr->code->parsed) {
          caps_ = CapSet(sr->code->list);
          caps_gen_++;
        }
        p->done = std::move(*sr);
        // A refusal in place of "+" ends the wait as well, so no later continuation is credited to
        // a finished command.
        if (awaiting_cont_ == p.get()) awaiting_cont_ = nullptr;
        return;
      }
    }
    opts_.log->Debug("imapx: completion for an unknown tag", {A("client", id_), A("tag", sr->tag)});
    return;
  }
  if (auto* c = std::get_if<Continuation>(&r)) {
    if (awaiting_cont_) {
      // awaiting_cont_ stays set here, because a login exchange may bring several requests for the
      // same command. The code that set it clears it.
      awaiting_cont_->cont_seen = true;
      if (awaiting_cont_->on_cont) {
        if (awaiting_cont_->cont_closed) {
          // The client gave its last answer (or cancelled): a server that
          // keeps asking would keep this loop going for ever.
          Broken(NewProtocolErr("the server asked for more after the exchange ended"));
          return;
        }
        auto reply = awaiting_cont_->on_cont(*c);
        // A failed answer and the final one both close the exchange; one more request after that
        // ends the client.
        if (!reply || awaiting_cont_->last_answer) awaiting_cont_->cont_closed = true;
        // A lone "*" is how a SASL exchange is cancelled. The server then completes the command,
        // and the completion arrives as usual.
        std::string line = reply ? *reply : std::string("*");
        line += "\r\n";
        if (auto w = WriteRaw(io_ctx_, line); !w) return;
      }
      return;
    }
    if (idle_ticket_) {
      // The "+" of an IDLE whose start was given up on.
      Pending* p = Find(*idle_ticket_);
      if (p && !p->cont_seen) {
        p->cont_seen = true;
        return;
      }
    }
    Broken(NewProtocolErr("unexpected continuation request"));
    return;
  }

  if (auto* bad = std::get_if<BadData>(&r)) {
    // Nothing tells which command it belonged to: every command in flight
    // fails with it (an IDLE goes on, and counts it as news, so that its
    // owner looks at the mailbox).
    bool any = false;
    for (auto& p : pending_) {
      if (p->done || (idle_ticket_ && p->ticket == *idle_ticket_)) continue;
      if (!p->failed) p->failed = bad->err;
      any = true;
    }
    if (idle_ticket_) idle_data_ = true;
    if (!any && !idle_ticket_) {
      opts_.log->Debug("imapx: unreadable response outside a command", {A("client", id_), A("err", bad->err)});
    }
    // A data handler may want to know (FETCH stops delivering).
    for (auto& p : pending_) {
      // p->failed is already set at this point, so the command fails whether or not its handler
      // takes the response.
      if (!p->done && p->on_data && p->on_data(r)) return;
    }
    return;
  }

  // State the client keeps itself, whoever claims the response.
  bool unsolicited_kind = false;
  if (auto* sr = std::get_if<StatusResponse>(&r)) {
    if (sr->status == RespStatus::Bye) {
      saw_bye_ = true;
      bye_text_ = WithoutTimingNote(sr->text);
      // The state turns to Logout at once, but broken_ stays unset so that what the server still
      // sends, such as the completion of LOGOUT, can be read.
      state_.store(ConnState::Logout, std::memory_order_release);
    }
    if (sr->code && sr->code->parsed) {
      const RespCode& code = *sr->code;
      if (code.name == "CAPABILITY") {
        caps_ = CapSet(code.list);
        caps_gen_++;
      } else if (selected_) {
        // These codes land in the new mailbox even while SELECT is still running, because Select
        // installs it in selected_ before sending.
        if (code.name == "UIDVALIDITY") selected_->uid_validity = static_cast<uint32_t>(code.number);
        else if (code.name == "UIDNEXT") selected_->uid_next = static_cast<uint32_t>(code.number);
        else if (code.name == "UNSEEN") selected_->first_unseen = static_cast<uint32_t>(code.number);
        else if (code.name == "HIGHESTMODSEQ") selected_->highest_modseq = code.number;
        else if (code.name == "NOMODSEQ") selected_->no_modseq = true;
        else if (code.name == "PERMANENTFLAGS") selected_->permanent_flags = code.list;
      }
    }
  } else if (auto* cd = std::get_if<CapabilityData>(&r)) {
    caps_ = CapSet(cd->caps);
    caps_gen_++;
  } else if (auto* ex = std::get_if<ExistsData>(&r)) {
    // EXISTS carries the full count and replaces the old value, whereas EXPUNGE and VANISHED below
    // only subtract from it.
    if (selected_) selected_->exists = ex->count;
    unsolicited_kind = true;
  } else if (auto* rc = std::get_if<RecentData>(&r)) {
    if (selected_) selected_->recent = rc->count;
  } else if (std::holds_alternative<ExpungeData>(r)) {
    // The guard keeps an unsigned count of 0 from wrapping round.
    if (selected_ && selected_->exists > 0) selected_->exists--;
    unsolicited_kind = true;
  } else if (auto* fl = std::get_if<FlagsData>(&r)) {
    if (selected_) selected_->flags = fl->flags;
  } else if (auto* v = std::get_if<VanishedData>(&r)) {
    // Messages reported as vanished earlier were gone before this selection, so its count never
    // included them.
    if (selected_ && !v->earlier) {
      auto n = v->uids.Count();
      // Stops at 0 when the server names more messages than are counted: 5 vanished out of 3 gives
      // 0. A set that cannot be counted changes nothing.
      if (n) selected_->exists = *n >= selected_->exists ? 0 : selected_->exists - static_cast<uint32_t>(*n);
    }
    unsolicited_kind = true;
  } else if (auto* f = std::get_if<FetchData>(&r)) {
    // Done before the response is offered to anyone, so command handlers and the callback see the
    // same decoded names.
    DecodeWords(*f);
    unsolicited_kind = true;
  }

  // An ESEARCH names its command by tag: only that command may take it.
  const std::string* for_tag = nullptr;
  if (auto* es = std::get_if<ESearchData>(&r); es && !es->tag.empty()) for_tag = &es->tag;
  for (auto& p : pending_) {
    if (for_tag && p->tag != *for_tag) continue;
    // The first command that claims the response keeps it. A handler may move the contents out, so
    // nothing after a claim may use the response.
    if (!p->done && p->on_data && p->on_data(r)) {
      p->collected_bytes += last_size_;
      p->collected_count++;
      // The response that crosses a limit has already been handled. With a count limit of 2, the
      // third claimed response ends the client.
      if (p->collected_bytes > p->caps.max_bytes || p->collected_count > p->caps.max_count) {
        // The rest of an answer this large is not read: the command fails
        // and the connection ends.
        Error e = NewBadDataErr("more untagged data for " + p->name + " than one command may collect (" +
                                std::to_string(p->collected_count) + " responses, " +
                                std::to_string(p->collected_bytes) + " bytes)");
        if (!p->failed) p->failed = e;
        Broken(e);
      }
      return;
    }
  }
  // Unclaimed FLAGS, RECENT and status lines stop here: they have updated the client's state but
  // count neither as IDLE news nor as a callback.
  if (!unsolicited_kind) return;
  if (idle_ticket_) idle_data_ = true;
  if (auto* ex = std::get_if<ExistsData>(&r)) {
    if (opts_.on_exists) opts_.on_exists(ex->count);
  } else if (auto* xp = std::get_if<ExpungeData>(&r)) {
    if (opts_.on_expunge) opts_.on_expunge(xp->seq);
  } else if (auto* f = std::get_if<FetchData>(&r)) {
    if (opts_.on_fetch) opts_.on_fetch(*f);
  } else if (auto* v = std::get_if<VanishedData>(&r)) {
    if (opts_.on_vanished) opts_.on_vanished(*v);
  }
}

Status Client::ReadOne(const Context& ctx) {
  auto r = TRY(ReadResponse(ctx));
  Dispatch(r);
  // Dispatch reports trouble only through broken_, so it has to be checked even when the read went
  // well.
  if (broken_) return Fail(broken_);
  return {};
}

Status Client::ReadGreeting(const Context& ctx) {
  // No command is pending yet, so ReadResponse would not see an answer as owed. The wait is marked
  // by hand to let the stall watchdog cover the greeting too.
  conn_->Sock()->SetAwaiting(true);
  auto r = ReadResponse(ctx);
  conn_->Sock()->SetAwaiting(false);
  if (!r) return Fail(r.error());
  auto* sr = std::get_if<StatusResponse>(&*r);
  if (!sr || sr->Tagged()) return Fail(Broken(NewProtocolErr("the server's greeting is not a status response")));
  greeting_ = *sr;
  if (sr->code && sr->code->name == "CAPABILITY" && sr->code->parsed) {
    caps_ = CapSet(sr->code->list);
    caps_gen_++;
  }
  switch (sr->status) {
    case RespStatus::Ok:
      state_.store(ConnState::NotAuthenticated);
      return {};
    // The server has authenticated the connection already, so StartTLS will refuse from here on.
    case RespStatus::PreAuth:
      state_.store(ConnState::Authenticated);
      return {};
    case RespStatus::Bye:
      saw_bye_ = true;
      bye_text_ = WithoutTimingNote(sr->text);
      return Fail(Broken(Annotate("imap: the server refused the connection: " + bye_text_, net::EofErr())));
    default:
      return Fail(Broken(NewProtocolErr("unexpected greeting " + std::string(RespStatusName(sr->status)))));
  }
}

bool Client::HasAbandoned() const {
  for (const auto& p : pending_) {
    if (p->abandoned) return true;
  }
  return false;
}

// Reads on until each abandoned command has its completion and drops those entries. Other data met
// on the way goes through Dispatch as usual.
Status Client::DrainAbandoned(const Context& ctx) {
  if (!HasAbandoned()) return {};
  // The bound covers the whole drain, not each response, so a slow trickle of data cannot stretch
  // it.
  auto [dctx, cancel] = WithTimeout(ctx, opts_.abandoned_drain);
  ScopedCancel sc(cancel);
  for (;;) {
    std::erase_if(pending_, [](const auto& p) { return p->abandoned && p->done; });
    if (!HasAbandoned()) return {};
    auto r = ReadResponse(dctx);
    if (!r) {
      if (broken_) return Fail(broken_);
      // The caller gave up: the next command drains again.
      if (auto e = ctx.Err()) return Fail(e);
      // Its end never came within the bound: nothing that arrives later can
      // be told apart from the next command's data, so the connection ends.
      return Fail(Broken(net::NewNetErr(net::NetErrKind::Timeout, "read the end of an abandoned command")));
    }
    Dispatch(*r);
  }
}

// Writes one command and returns the ticket for Wait. The checks come before the entry is filed,
// so a command rejected by them leaves nothing pending. A ticket does not mean success: a refusal
// that arrives while a literal waits is reported by Wait.
Result<uint64_t> Client::Send(const Context& ctx, const Command& cmd, DataHandler on_data,
                              std::optional<CollectCaps> caps) {
  if (cmd.Err()) return Fail(cmd.Err());
  if (auto e = CheckUsable()) return Fail(e);
  if (auto e = ctx.Err()) return Fail(e);
  if (awaiting_cont_) return Fail(NewErr("imapx: a command is still waiting for a continuation request"));
  if (idle_ticket_) return Fail(NewErr("imapx: IDLE is running; end it with IdleDone first"));
  // A command given up on is read to its end first, so that its late data
  // can never be taken for this one's.
  TRY(DrainAbandoned(ctx));
  auto p = std::make_unique<Pending>();
  // Tag and ticket share a number, so ticket 7 travels as "A7". The tag is what matches
  // completions and ESEARCH data to this entry.
  p->ticket = next_tag_++;
  p->tag = "A";
  p->tag += std::to_string(p->ticket);
  p->name = cmd.Name();
  p->on_data = std::move(on_data);
  p->caps = caps ? *caps : CollectCaps{.max_bytes = opts_.limits.max_collected};
  // Taken before the move; the entry itself does not move when its owner goes into the vector.
  Pending* pp = p.get();
  pending_.push_back(std::move(p));
  // The encoder cuts the command after each literal that needs the server's consent, so a command
  // without such a literal needs no reading here.
  auto pieces = cmd.Encode(pp->tag, NonSyncLiteralMax());
  for (size_t i = 0; i < pieces.size(); i++) {
    TRY(WriteRaw(ctx, pieces[i].bytes));
    if (!pieces[i].wait_continuation) continue;
    // A synchronising literal: wait for "+" or for the command's refusal.
    awaiting_cont_ = pp;
    // Each literal needs its own "+". Without the reset, the one for the first literal would also
    // release the second.
    pp->cont_seen = false;
    while (!pp->cont_seen && !pp->done) {
      auto r = ReadResponse(ctx);
      if (!r) {
        awaiting_cont_ = nullptr;
        // Half a command is on the wire: the connection cannot go on.
        return Fail(Broken(r.error()));
      }
      // Data unrelated to the literal may arrive before the "+", and it is dispatched like any
      // other.
      Dispatch(*r);
      if (broken_) return Fail(broken_);
    }
    awaiting_cont_ = nullptr;
    if (pp->done) break;  // refused before the literal: the rest is not sent
  }
  return pp->ticket;
}

// Reads until the command with this ticket is finished, then erases its entry and returns its
// completion. A ticket therefore works for one completed Wait; a second gives "unknown command
// ticket". A NO or BAD becomes an ImapError.
Result<StatusResponse> Client::Wait(const Context& ctx, uint64_t ticket) {
  for (;;) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->ticket == ticket; });
    if (it == pending_.end()) return Fail(NewErr("imapx: unknown command ticket"));
    // Looked at before broken_, so a completion that arrived ahead of a break is still delivered.
    if ((*it)->done) {
      StatusResponse done = std::move(*(*it)->done);
      std::string name = (*it)->name;
      Error failed = (*it)->failed;
      pending_.erase(it);
      // Unreadable data fails the command even if the server closed it with OK, because the
      // collected result may have a gap.
      if (failed) return Fail(failed);
      if (done.status == RespStatus::Ok) return done;
      return Fail(Refusal(done, name));
    }
    if (broken_) {
      Error failed = (*it)->failed;
      pending_.erase(it);
      return Fail(failed ? failed : broken_);
    }
    auto r = ReadResponse(ctx);
    if (!r) {
      if (!broken_) {
        // The context ended: the command stays pending, abandoned. Its data
        // handler belongs to the caller's frame and is dropped; its late
        // responses are read before the next command is sent.
        if (Pending* p = Find(ticket)) {
          p->abandoned = true;
          p->on_data = nullptr;
        }
        return Fail(r.error());
      }
      // The client broke during the read. Going round once more lets the branch above erase the
      // entry and choose the error.
      continue;
    }
    Dispatch(*r);
  }
}

// Reads nothing from the wire. An empty result means still open; true means completed with OK and
// no failed data; an unknown ticket gives false.
std::optional<bool> Client::Answered(uint64_t ticket) const {
  for (const auto& p : pending_) {
    if (p->ticket != ticket) continue;
    if (p->done) return !p->failed && p->done->status == RespStatus::Ok;
    if (broken_) return false;
    return std::nullopt;
  }
  return false;
}

// For a caller that will not wait any longer. A finished entry is erased at once; an open one
// loses its handler and stays until DrainAbandoned has read its completion.
void Client::Abandon(uint64_t ticket) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->ticket == ticket; });
  if (it == pending_.end()) return;
  if ((*it)->done) {
    pending_.erase(it);
    return;
  }
  (*it)->abandoned = true;
  (*it)->on_data = nullptr;
}

Result<StatusResponse> Client::Execute(const Context& ctx, const Command& cmd, DataHandler on_data,
                                       std::optional<CollectCaps> caps) {
  auto t = TRY(Send(ctx, cmd, std::move(on_data), caps));
  return Wait(ctx, t);
}

Result<CapSet> Client::Capabilities(const Context& ctx) {
  if (caps_) return *caps_;
  TRY(Execute(ctx, Command("CAPABILITY")));
  // Dispatch has stored the list by now, since the command passes no handler that could claim it.
  // A server that sent none gives an empty set.
  return caps_ ? *caps_ : CapSet();
}

// Any failure after the command was sent, a refusal included, ends the client, so the session
// cannot go on unencrypted.
Status Client::StartTLS(const Context& ctx, const net::TlsConfig& tls) {
  if (State() != ConnState::NotAuthenticated) return Fail(NewErr("imapx: STARTTLS is only possible before login"));
  if (conn_->IsTLS()) return Fail(net::NewTlsErr("TLS is already active"));
  auto r = Execute(ctx, Command("STARTTLS"));
  if (!r) {
    Broken(r.error());
    return Fail(r.error());
  }
  if (auto st = conn_->StartTLS(ctx, tls); !st) return Fail(Broken(st.error()));
  // The list dates from before encryption, so it is dropped and the next call to Capabilities asks
  // again.
  caps_.reset();
  caps_gen_++;
  return {};
}

Status Client::Login(const Context& ctx, std::string_view user, std::string_view password) {
  Command cmd("LOGIN");
  cmd.Sp().AString(user).Sp().Secret().String(password).Secret(false);
  uint64_t gen = caps_gen_;
  TRY(Execute(ctx, cmd));
  // An unchanged generation means that the server announced nothing during the login. The cached
  // list then describes the state before it and is dropped; otherwise the new list is kept.
  if (caps_gen_ == gen) caps_.reset();
  state_.store(ConnState::Authenticated);
  return {};
}

// Sends AUTHENTICATE and lets Wait drive the exchange: each "+" reaches on_cont through Dispatch,
// and its result is written back as one line. An error from on_cont cancels the exchange and is
// kept in next_err.
Status Client::Authenticate(const Context& ctx, std::string_view mechanism, std::optional<std::string> initial,
                            SaslNext next) {
  Command cmd("AUTHENTICATE");
  cmd.Sp().Raw(Upper(mechanism));
  // The initial response may share the command line only if the cached capabilities list SASL-IR.
  // Otherwise it is held back and answers the first "+".
  bool ir = initial && caps_ && caps_->Has("SASL-IR");
  if (ir) {
    // The "=" stands for an initial response that is present but empty, which a blank would not
    // show.
    cmd.Sp().Secret().Raw(initial->empty() ? "=" : Base64Encode(*initial)).Secret(false);
  }
  Error next_err;
  bool initial_pending = initial && !ir;
  Pending* self = nullptr;
  // This captures locals by reference, so it must not outlive the call. Wait erases the entry when
  // the command ends, and the clean-up below clears the handler when it does not.
  auto on_cont = [&](const Continuation& c) -> Result<std::string> {
    if (initial_pending) {
      initial_pending = false;
      // Without a challenge function the initial response is all there is.
      if (!next && self) self->last_answer = true;
      return initial->empty() ? std::string("=") : Base64Encode(*initial);
    }
    std::string challenge;
    std::string_view t = TrimSpace(c.text);
    if (!t.empty()) {
      auto d = Base64Decode(t);
      if (!d) {
        next_err = NewErr("imapx: the server's SASL challenge is not base64");
        return Fail(next_err);
      }
      challenge = std::move(*d);
    }
    if (!next) {
      next_err = NewErr("imapx: unexpected SASL challenge");
      return Fail(next_err);
    }
    auto resp = next(challenge);
    if (!resp) {
      next_err = resp.error();
      return Fail(next_err);
    }
    return Base64Encode(*resp);
  };
  uint64_t gen = caps_gen_;
  auto t = TRY(Send(ctx, cmd));
  Pending* p = Find(t);
  // Setting the handler after Send is early enough: the command has no literal, so Send reads
  // nothing once it is written and no "+" can have been dispatched.
  self = p;
  p->on_cont = on_cont;
  awaiting_cont_ = p;
  auto r = Wait(ctx, t);
  // Searched afresh, because p dangles if Wait erased the entry. An entry that is still there
  // means the context ended.
  if (Pending* still = Find(t)) {
    // Given up in the middle of the exchange: the server waits for an
    // answer that will not come, so the connection cannot go on.
    still->on_cont = nullptr;
    if (awaiting_cont_ == still) awaiting_cont_ = nullptr;
    Broken(r ? NewErr("imapx: authentication abandoned") : r.error());
  }
  // The local error comes first, since the server's reply to a cancelled exchange would only
  // report the consequence.
  if (next_err) return Fail(next_err);
  if (!r) return Fail(r.error());
  if (caps_gen_ == gen) caps_.reset();
  state_.store(ConnState::Authenticated);
  return {};
}

// Joins the three parts with zero bytes. With no authorization name, user "ann" and password "pw"
// give a zero byte, "ann", a zero byte and "pw". The null function tells Authenticate that nothing
// follows.
Status Client::AuthenticatePlain(const Context& ctx, std::string_view user, std::string_view password,
                                 std::string_view authzid) {
  std::string ir;
  ir.append(authzid);
  ir += '\0';
  ir.append(user);
  ir += '\0';
  ir.append(password);
  return Authenticate(ctx, "PLAIN", std::move(ir), nullptr);
}

Status Client::AuthenticateLogin(const Context& ctx, std::string_view user, std::string_view password) {
  int step = 0;
  std::string u(user), pw(password);
  // The closure owns copies of both strings and its step counter. It ignores the challenge text
  // and goes by order alone.
  return Authenticate(ctx, "LOGIN", std::nullopt, [step, u, pw](std::string_view) mutable -> Result<std::string> {
    // The server asks for the user name, then the password.
    if (step == 0) {
      step++;
      return u;
    }
    if (step == 1) {
      step++;
      return pw;
    }
    return Fail(NewErr("imapx: unexpected third LOGIN challenge"));
  });
}

Status Client::Logout(const Context& ctx) {
  if (auto e = CheckUsable()) return Fail(e);
  auto r = Execute(ctx, Command("LOGOUT"));
  state_.store(ConnState::Logout);
  // Closed whatever the reply was, so the client cannot be used after Logout even when an error is
  // returned.
  Close();
  if (!r) {
    // The server may close right after its BYE.
    if (saw_bye_ && net::IsNetwork(r.error())) return {};
    return Fail(r.error());
  }
  return {};
}

Status Client::Noop(const Context& ctx) {
  TRY(Execute(ctx, Command("NOOP")));
  return {};
}

Result<std::vector<std::string>> Client::Enable(const Context& ctx, const std::vector<std::string>& caps) {
  Command cmd("ENABLE");
  for (const auto& c : caps) cmd.Sp().AString(c);
  std::vector<std::string> enabled;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    if (auto* e = std::get_if<EnabledData>(&resp)) {
      enabled.insert(enabled.end(), e->caps.begin(), e->caps.end());
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  return enabled;
}

// Opens a mailbox and returns the same object that selected_ holds, so later EXISTS, EXPUNGE and
// similar data show up in the caller's copy of the pointer.
Result<std::shared_ptr<const Mailbox>> Client::Select(const Context& ctx, std::string_view name, bool read_only,
                                                       bool condstore) {
  Command cmd(read_only ? "EXAMINE" : "SELECT");
  cmd.Sp().Mailbox(name);
  if (condstore) cmd.Raw(" (CONDSTORE)");
  // Checked before selected_ is replaced, so a name that cannot be encoded leaves the old
  // selection untouched.
  if (cmd.Err()) return Fail(cmd.Err());
  auto mb = std::make_shared<Mailbox>();
  mb->selection_id = ++g_selection_ids;
  mb->name = std::string(name);
  mb->read_only = read_only;
  // The old selection ends with this command, whatever its outcome.
  selected_ = mb;
  // Stepping back first means that a failed SELECT leaves the client authenticated with no
  // mailbox, as the protocol has it.
  if (State() == ConnState::Selected) state_.store(ConnState::Authenticated);
  // The selection's own EXISTS, RECENT and FLAGS are not news for the
  // unsolicited-data handlers.
  auto r = Execute(ctx, cmd, [](Response& resp) {
    return std::holds_alternative<ExistsData>(resp) || std::holds_alternative<RecentData>(resp) ||
           std::holds_alternative<FlagsData>(resp);
  });
  if (!r) {
    if (selected_ == mb) selected_.reset();
    return Fail(r.error());
  }
  if (r->code) {
    // The server's word outranks the request: a mailbox asked for with SELECT may still be opened
    // read-only.
    if (r->code->name == "READ-ONLY") mb->read_only = true;
    else if (r->code->name == "READ-WRITE") mb->read_only = false;
  }
  // A BYE may have arrived together with the completion, and its Logout state must not be
  // overwritten.
  if (State() != ConnState::Logout) state_.store(ConnState::Selected);
  return std::shared_ptr<const Mailbox>(mb);
}

Status Client::Unselect(const Context& ctx) {
  TRY(Execute(ctx, Command("UNSELECT")));
  selected_.reset();
  if (State() == ConnState::Selected) state_.store(ConnState::Authenticated);
  return {};
}

// Lists mailboxes with LIST, or with LSUB when opts.lsub is set, in which case the SUBSCRIBED and
// SPECIAL-USE extras are left out. The answer is capped both in bytes and in number of mailboxes.
Result<std::vector<ListData>> Client::List(const Context& ctx, std::string_view ref, std::string_view pattern,
                                           const ListOptions& opts) {
  Command cmd(opts.lsub ? "LSUB" : "LIST");
  cmd.Sp();
  if (opts.subscribed && !opts.lsub) cmd.Raw("(SUBSCRIBED) ");
  cmd.Mailbox(ref).Sp();
  // A pattern keeps its wildcards: encode it as a mailbox name, then send
  // it quoted unless it is a plain atom.
  std::string enc = EncodeMailboxName(pattern);
  if (ChooseForm(enc, true) == StrForm::Atom || enc == "*" || enc == "%") {
    // A pattern made of wildcards alone goes out bare, so "*" and "%" reach the server unquoted.
    bool wild_only = enc.find_first_not_of("*%") == std::string::npos;
    if (wild_only) cmd.Raw(enc);
    else cmd.AString(enc);
  } else {
    cmd.String(enc);
  }
  if (opts.return_special_use && !opts.lsub) cmd.Raw(" RETURN (SPECIAL-USE)");
  std::vector<ListData> out;
  auto r = Execute(
      ctx, cmd,
      [&](Response& resp) {
        if (auto* l = std::get_if<ListData>(&resp)) {
          out.push_back(std::move(*l));
          return true;
        }
        return false;
      },
      CollectCaps{.max_bytes = opts_.limits.max_collected, .max_count = opts_.limits.max_mailboxes});
  if (!r) return Fail(r.error());
  return out;
}

Result<NamespaceData> Client::Namespace(const Context& ctx) {
  NamespaceData ns;
  // Tells a server that answered with empty lists from one that completed the command without any
  // NAMESPACE data.
  bool got = false;
  auto r = Execute(ctx, Command("NAMESPACE"), [&](Response& resp) {
    if (auto* n = std::get_if<NamespaceData>(&resp)) {
      ns = std::move(*n);
      got = true;
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  if (!got) return Fail(NewErr("imapx: NAMESPACE returned no data"));
  return ns;
}

// Starts from a result that carries only the requested name, which is what the caller gets if the
// server says OK but sends no STATUS line.
Result<StatusData> Client::MailboxStatus(const Context& ctx, std::string_view name,
                                         const std::vector<std::string>& items) {
  Command cmd("STATUS");
  cmd.Sp().Mailbox(name).Raw(" (");
  for (size_t i = 0; i < items.size(); i++) {
    if (i) cmd.Sp();
    cmd.Raw(Upper(items[i]));
  }
  cmd.Raw(")");
  StatusData out;
  out.mailbox = std::string(name);
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    if (auto* s = std::get_if<StatusData>(&resp)) {
      out = std::move(*s);
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  return out;
}

namespace {
// For commands whose outcome is the completion alone; untagged data that arrives meanwhile goes
// the ordinary way through Dispatch.
Status Simple(Client& c, const Context& ctx, Command cmd) {
  TRY(c.Execute(ctx, cmd));
  return {};
}
}  // namespace

Status Client::Create(const Context& ctx, std::string_view name) {
  Command c("CREATE");
  c.Sp().Mailbox(name);
  return Simple(*this, ctx, std::move(c));
}
Status Client::Delete(const Context& ctx, std::string_view name) {
  Command c("DELETE");
  c.Sp().Mailbox(name);
  return Simple(*this, ctx, std::move(c));
}
Status Client::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  Command c("RENAME");
  c.Sp().Mailbox(from).Sp().Mailbox(to);
  return Simple(*this, ctx, std::move(c));
}
Status Client::Subscribe(const Context& ctx, std::string_view name) {
  Command c("SUBSCRIBE");
  c.Sp().Mailbox(name);
  return Simple(*this, ctx, std::move(c));
}
Status Client::Unsubscribe(const Context& ctx, std::string_view name) {
  Command c("UNSUBSCRIBE");
  c.Sp().Mailbox(name);
  return Simple(*this, ctx, std::move(c));
}

Status Client::Fetch(const Context& ctx, const NumSet& set, bool uid, std::string_view items,
                     std::function<Status(FetchData&&)> on_fetch, uint64_t changed_since) {
  FetchOptions fo;
  fo.changed_since = changed_since;
  return Fetch(ctx, set, uid, items, std::move(on_fetch), fo);
}

// Streams each message to on_fetch as it arrives instead of collecting them. After a callback
// error or unreadable data, the remaining responses are still claimed and dropped, so the
// connection stays in step for the next command.
Status Client::Fetch(const Context& ctx, const NumSet& set, bool uid, std::string_view items,
                     std::function<Status(FetchData&&)> on_fetch, const FetchOptions& fo) {
  Command cmd(uid ? "UID FETCH" : "FETCH");
  cmd.Sp().Set(set).Sp().Raw(items);
  if (fo.changed_since > 0) cmd.Raw(" (CHANGEDSINCE ").Number(fo.changed_since).Raw(")");
  Error cb_err;
  bool stopped = false;
  auto r = Execute(
      ctx, cmd,
      [&](Response& resp) {
        if (std::holds_alternative<BadData>(resp)) {
          // The command has failed; its later data is read and dropped.
          stopped = true;
          return true;
        }
        auto* f = std::get_if<FetchData>(&resp);
        if (!f) return false;
        // A FETCH that the caller does not recognise as its own is left unclaimed and can go on to
        // the unsolicited callback.
        if (fo.claims && !fo.claims(*f)) return false;
        if (!cb_err && !stopped && on_fetch) {
          auto st = on_fetch(std::move(*f));
          if (!st) cb_err = st.error();
        }
        return true;
      },
      fo.caps ? *fo.caps : CollectCaps{});
  // The callback's error comes before the command's result, because the server may well have
  // answered OK to a fetch the caller had given up on.
  if (cb_err) return Fail(cb_err);
  if (!r) return Fail(r.error());
  return {};
}

Status Client::Store(const Context& ctx, const NumSet& set, bool uid, std::string_view op,
                     const std::vector<std::string>& flags, std::optional<uint64_t> unchanged_since) {
  std::string uop = Upper(op);
  static const char* kOps[] = {"+FLAGS", "-FLAGS", "FLAGS", "+FLAGS.SILENT", "-FLAGS.SILENT", "FLAGS.SILENT"};
  // The operation is written into the command as it stands, so nothing outside this fixed list may
  // get through. Case does not matter: "+flags" passes as "+FLAGS".
  if (std::find(std::begin(kOps), std::end(kOps), uop) == std::end(kOps)) {
    return Fail(NewErr("imapx: invalid STORE operation " + uop));
  }
  Command cmd(uid ? "UID STORE" : "STORE");
  cmd.Sp().Set(set);
  // An explicit 0 is sent here, unlike in Fetch, where a changed_since of 0 leaves the modifier
  // out.
  if (unchanged_since) cmd.Raw(" (UNCHANGEDSINCE ").Number(*unchanged_since).Raw(")");
  cmd.Sp().Raw(uop).Sp().FlagList(flags);
  // Claims the flag updates the server echoes, so that the client's own change is not reported as
  // news. Their contents are dropped.
  auto r = Execute(ctx, cmd, [](Response& resp) { return std::holds_alternative<FetchData>(resp); });
  if (!r) return Fail(r.error());
  return {};
}

namespace {
// Gives the UID mapping only if the code is COPYUID and was parsed; callers take an empty result
// as "the server did not say".
std::optional<CopyUID> CopyUIDOf(const std::optional<RespCode>& code) {
  if (!code || code->name != "COPYUID" || !code->parsed) return std::nullopt;
  return CopyUID{code->uid_validity, code->src, code->dst};
}
}  // namespace

// Accepts the mapping from an untagged OK or from the completion, and prefers the completion. An
// empty result is still a successful copy.
Result<std::optional<CopyUID>> Client::Copy(const Context& ctx, const NumSet& set, bool uid, std::string_view dest) {
  Command cmd(uid ? "UID COPY" : "COPY");
  cmd.Sp().Set(set).Sp().Mailbox(dest);
  std::optional<CopyUID> seen;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    auto* sr = std::get_if<StatusResponse>(&resp);
    if (sr && !sr->Tagged() && sr->status == RespStatus::Ok && CopyUIDOf(sr->code)) {
      seen = CopyUIDOf(sr->code);
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  if (auto c = CopyUIDOf(r->code)) return c;
  return seen;
}

Result<std::optional<CopyUID>> Client::Move(const Context& ctx, const NumSet& set, bool uid, std::string_view dest) {
  Command cmd(uid ? "UID MOVE" : "MOVE");
  cmd.Sp().Set(set).Sp().Mailbox(dest);
  std::optional<CopyUID> seen;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    auto* sr = std::get_if<StatusResponse>(&resp);
    if (sr && !sr->Tagged() && sr->status == RespStatus::Ok && CopyUIDOf(sr->code)) {
      // Several COPYUID lines (a server splitting a large move) add up.
      auto c = CopyUIDOf(sr->code);
      if (!seen) {
        seen = std::move(c);
      } else {
        // If one line maps source 1:3 and the next maps 7, seen ends up covering 1, 2, 3 and 7,
        // and the destination side grows the same way.
        for (const auto& rg : c->src.Ranges()) seen->src.AddRange(rg.lo, rg.hi);
        for (const auto& rg : c->dst.Ranges()) seen->dst.AddRange(rg.lo, rg.hi);
      }
      return true;
    }
    // The expunges of the moved messages belong to this command.
    return std::holds_alternative<ExpungeData>(resp) || std::holds_alternative<VanishedData>(resp);
  });
  if (!r) return Fail(r.error());
  // A mapping on the completion is returned alone and replaces what the untagged lines added up
  // to.
  if (auto c = CopyUIDOf(r->code)) return c;
  return seen;
}

// Without a set, the server removes all messages marked as deleted; with one, only those within
// it. The sequence numbers are in order of arrival, and each counts from the state after the one
// before: removing messages 3 and 4 can be reported as 3, 3.
Result<std::vector<uint32_t>> Client::Expunge(const Context& ctx, const NumSet* uids) {
  Command cmd(uids ? "UID EXPUNGE" : "EXPUNGE");
  if (uids) cmd.Sp().Set(*uids);
  std::vector<uint32_t> seqs;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    if (auto* e = std::get_if<ExpungeData>(&resp)) {
      seqs.push_back(e->seq);
      return true;
    }
    // Claimed so that it is not taken for news, but it names UIDs, so nothing from it enters the
    // list of sequence numbers.
    return std::holds_alternative<VanishedData>(resp);
  });
  if (!r) return Fail(r.error());
  return seqs;
}

Result<std::optional<AppendUID>> Client::Append(const Context& ctx, std::string_view mailbox,
                                                const std::vector<std::string>& flags, int64_t date,
                                                std::string_view message) {
  Command cmd("APPEND");
  cmd.Sp().Mailbox(mailbox);
  if (!flags.empty()) cmd.Sp().FlagList(flags);
  // A date of 0 means none, and the server then chooses the message's date itself.
  if (date != 0) cmd.Raw(" \"").Raw(FormatDateTime(date, 0)).Raw("\"");
  cmd.Sp().Literal(message);
  auto r = TRY(Execute(ctx, cmd));
  if (r.code && r.code->name == "APPENDUID" && r.code->parsed) {
    const auto& ranges = r.code->dst.Ranges();
    // One message was sent, so exactly one UID is expected. Anything else gives an empty result,
    // although the message was stored.
    if (ranges.size() == 1 && ranges[0].lo == ranges[0].hi) {
      return std::optional<AppendUID>(AppendUID{r.code->uid_validity, ranges[0].lo});
    }
  }
  return std::optional<AppendUID>();
}

// Adds up the numbers if the server spreads them over several SEARCH lines. The charset is named
// only when the criteria need UTF-8.
Result<std::vector<uint32_t>> Client::Search(const Context& ctx, bool uid, const SearchCriteria& c) {
  Command cmd(uid ? "UID SEARCH" : "SEARCH");
  cmd.Sp();
  if (c.NeedsUTF8()) cmd.Raw("CHARSET UTF-8 ");
  AppendSearchKeys(cmd, c);
  std::vector<uint32_t> out;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    if (auto* s = std::get_if<SearchData>(&resp)) {
      out.insert(out.end(), s->nums.begin(), s->nums.end());
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  return out;
}

// Like Search, but asks for a summary such as the count. Dispatch offers an ESEARCH that names a
// tag only to the command with that tag, so another search's result cannot end up here.
Result<ESearchData> Client::ESearch(const Context& ctx, bool uid, const SearchCriteria& c,
                                    const std::vector<std::string>& returns) {
  Command cmd(uid ? "UID SEARCH" : "SEARCH");
  cmd.Raw(" RETURN (");
  for (size_t i = 0; i < returns.size(); i++) {
    if (i) cmd.Sp();
    cmd.Raw(Upper(returns[i]));
  }
  cmd.Raw(") ");
  if (c.NeedsUTF8()) cmd.Raw("CHARSET UTF-8 ");
  AppendSearchKeys(cmd, c);
  ESearchData out;
  out.uid = uid;
  std::string tag;
  auto r = Execute(ctx, cmd, [&](Response& resp) {
    if (auto* e = std::get_if<ESearchData>(&resp)) {
      out = std::move(*e);
      return true;
    }
    if (auto* s = std::get_if<SearchData>(&resp)) {
      // A server that ignores RETURN answers with SEARCH.
      NumSet all = NumSet::Of(s->nums);
      // Rebuilds the summary from a plain list: "SEARCH 2 4 5" gives a count of 3 and a set of
      // those three numbers. With no hits the set stays unset.
      out.count = static_cast<uint32_t>(s->nums.size());
      if (!s->nums.empty()) out.all = std::move(all);
      return true;
    }
    return false;
  });
  if (!r) return Fail(r.error());
  return out;
}

// Sends IDLE and returns once the server's "+" shows that it is listening. From then on Send
// refuses other commands until IdleDone.
Status Client::IdleStart(const Context& ctx) {
  if (idle_ticket_) return Fail(NewErr("imapx: already idling"));
  auto t = TRY(Send(ctx, Command("IDLE")));
  Pending* p = Find(t);
  awaiting_cont_ = p;
  idle_data_ = false;
  while (!p->cont_seen && !p->done) {
    auto st = ReadOne(ctx);
    if (!st) {
      awaiting_cont_ = nullptr;
      // Without the "+" the IDLE state is unknown; the connection is not
      // reusable unless the context merely ended (then DONE still works).
      if (!broken_) {
        // The context ended but the connection lives. Keeping the ticket lets IdleDone end the
        // IDLE, and Dispatch accept a "+" that comes late.
        idle_ticket_ = t;
        return Fail(st.error());
      }
      return Fail(st.error());
    }
  }
  awaiting_cont_ = nullptr;
  if (p->done) {
    // Wait also clears the entry away. A refusal is passed on, while an OK without any "+" breaks
    // the protocol and is an error too.
    auto r = Wait(ctx, t);
    return r ? Fail(NewProtocolErr("IDLE completed without a continuation request")) : Fail(r.error());
  }
  idle_ticket_ = t;
  return {};
}

Result<IdleEvent> Client::IdleWait(const Context& ctx, Duration max) {
  if (!idle_ticket_) return Fail(NewErr("imapx: not idling"));
  // News that came before this call, for instance while the IDLE was starting, is reported at once
  // and used up.
  if (idle_data_) {
    idle_data_ = false;
    return IdleEvent::Data;
  }
  auto [wctx, cancel] = WithTimeout(ctx, max);
  ScopedCancel sc(cancel);
  for (;;) {
    auto st = ReadOne(wctx);
    if (!st) {
      // The order matters, since an ended wctx has two possible reasons: a broken client is
      // reported first, then the caller's own context, and what remains is the time limit, which
      // is not an error.
      if (broken_) return Fail(st.error());
      if (auto e = ctx.Err()) return Fail(e);
      return IdleEvent::Timeout;
    }
    Pending* p = Find(*idle_ticket_);
    // The entry is left in place for IdleDone, whose Wait collects the completion.
    if (p && p->done) return Fail(NewErr("imapx: the server ended IDLE"));
    if (idle_data_) {
      idle_data_ = false;
      return IdleEvent::Data;
    }
  }
}

Status Client::IdleDone(const Context& ctx) {
  if (!idle_ticket_) return Fail(NewErr("imapx: not idling"));
  uint64_t t = *idle_ticket_;
  // Cleared before the wait, so the command counts as owed an answer again and the watchdog covers
  // the time until its completion.
  idle_ticket_.reset();
  Pending* p = Find(t);
  // If the server has already ended the IDLE, a DONE would reach it as a command of its own, so
  // nothing is written.
  if (p && !p->done) {
    TRY(WriteRaw(ctx, "DONE\r\n"));
  }
  auto r = Wait(ctx, t);
  // News not yet fetched by IdleWait is forgotten here, so that it does not show up in a later
  // IDLE.
  idle_data_ = false;
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace orvesta::imapx

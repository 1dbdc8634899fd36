#include "smtpx/client.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/errors.h"

namespace orvesta::smtpx {

namespace {

constexpr size_t kDataChunk = 64 * 1024;

// A context bounded by `d` (none when d is not positive) for one step.
struct StepContext {
  StepContext(const Context& parent, Duration d) {
    if (d > Duration::zero()) {
      auto [c, cancel] = WithTimeout(parent, d);
      ctx = std::move(c);
      cancel_ = std::move(cancel);
    } else {
      ctx = parent;
    }
  }
  ~StepContext() { cancel_(); }
  StepContext(const StepContext&) = delete;
  StepContext& operator=(const StepContext&) = delete;

  Context ctx;

 private:
  CancelFunc cancel_;
};

}  // namespace

Status CheckEnvelopeAddress(std::string_view address) {
  if (HasLineBreak(address)) return Fail(NewErr("smtpx: an address must not contain CR or LF"));
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == ' ' || c == '<' || c == '>') {
      return Fail(NewErr("smtpx: an envelope address must not contain spaces, angle brackets or control characters"));
    }
  }
  return {};
}

std::string EncodeData(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 64 + 8);
  bool line_start = true;
  for (size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') i++;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

Client::Client(std::unique_ptr<net::Conn> conn, WireTrace trace)
    : conn_(std::move(conn)), trace_(std::move(trace)) {}

Client::~Client() { Close(); }

void Client::Abort() { conn_->Abort(); }

void Client::Close() { conn_->Close(); }

std::optional<std::string> Client::Extension(std::string_view keyword) const {
  auto it = ext_.find(AsciiUpper(keyword));
  if (it == ext_.end()) return std::nullopt;
  return it->second;
}

int64_t Client::MaxSize() const {
  auto p = Extension("SIZE");
  if (!p) return 0;
  int64_t v = 0;
  for (char c : *p) {
    if (c < '0' || c > '9') break;
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

Status Client::WriteLine(const Context& ctx, std::string_view line, std::optional<std::string_view> shown) {
  if (HasLineBreak(line)) return Fail(NewErr("smtpx: a command line must not contain CR or LF"));
  std::string wire;
  wire.reserve(line.size() + 2);
  wire += line;
  wire += "\r\n";
  if (shown) {
    Trace(std::string(*shown) + "\r\n");
  } else {
    Trace(wire);
  }
  StepContext step(ctx, command_timeout_);
  return conn_->Write(step.ctx, wire);
}

Result<Reply> Client::ReadReply(const Context& ctx, Duration timeout) {
  StepContext step(ctx, timeout);
  ReplyReader reader;
  // The stall watchdog counts the server's silence while its reply is due.
  conn_->Sock()->SetAwaiting(true);
  auto unmark = Defer([this] { conn_->Sock()->SetAwaiting(false); });
  for (;;) {
    auto line = conn_->ReadLine(step.ctx, kMaxReplyLineLength);
    if (!line) {
      auto ne = line.error().Find<net::NetError>();
      if (ne && ne->Kind() == net::NetErrKind::Limit) {
        return Fail(BadReply("reply line longer than {} bytes", kMaxReplyLineLength));
      }
      return Fail(line.error());
    }
    Trace(*line);
    auto done = TRY(reader.Feed(*line));
    if (done) return reader.Take();
  }
}

Result<Reply> Client::Cmd(const Context& ctx, std::string_view line, std::initializer_list<int> expect) {
  TRY(WriteLine(ctx, line));
  auto r = ReadReply(ctx, command_timeout_);
  if (!r) return r;
  if (std::find(expect.begin(), expect.end(), r->code) == expect.end()) {
    return Fail(ReplyError::FromReply(*r));
  }
  return r;
}

Status Client::Greet(const Context& ctx) {
  auto r = TRY(ReadReply(ctx, command_timeout_));
  if (r.code != 220) return Fail(ReplyError::FromReply(r));
  return {};
}

Status Client::Hello(const Context& ctx, std::string_view name) {
  ext_.clear();
  extended_ = false;
  auto r = Cmd(ctx, "EHLO " + std::string(name), {250});
  if (r) {
    extended_ = true;
    ext_ = ParseExtensions(*r);
    return {};
  }
  auto re = r.error().Find<ReplyError>();
  if (!re || (re->Code() != 500 && re->Code() != 502)) return Fail(r.error());
  TRY(Cmd(ctx, "HELO " + std::string(name), {250}));
  return {};
}

Status Client::StartTLS(const Context& ctx, const net::TlsConfig& tls) {
  if (!Extension("STARTTLS")) return Fail(NewErr("smtpx: the server doesn't support STARTTLS"));
  TRY(Cmd(ctx, "STARTTLS", {220}));
  ext_.clear();
  extended_ = false;
  net::TlsConfig cfg = tls;
  if (command_timeout_ > Duration::zero()) cfg.handshake_timeout = command_timeout_;
  return conn_->StartTLS(ctx, cfg);
}

Status Client::Authenticate(const Context& ctx, SaslClient& sasl) {
  auto start = sasl.Begin();
  if (HasLineBreak(start.mechanism) || start.mechanism.find(' ') != std::string::npos) {
    return Fail(NewErr("smtpx: bad SASL mechanism name"));
  }
  std::string line = "AUTH " + start.mechanism;
  std::string shown = line;
  if (start.initial) {
    line += ' ';
    line += start.initial->empty() ? std::string("=") : Base64Encode(*start.initial);
    shown += " ***";
  }
  if (auto w = WriteLine(ctx, line, shown); !w) return w;
  // A mechanism needs a few rounds at most; a server that keeps sending
  // challenges is cut off.
  for (int round = 0;; round++) {
    auto r = TRY(ReadReply(ctx, command_timeout_));
    if (r.code == 235) return {};
    if (r.code != 334) return Fail(ReplyError::FromReply(r));
    Error failure;
    std::string answer;
    if (round >= 8) {
      failure = NewErr("smtpx: too many AUTH challenges");
    } else {
      auto challenge = Base64Decode(r.Text());
      if (!challenge) {
        failure = NewErr("smtpx: the server's AUTH challenge is not base64");
      } else if (auto next = sasl.Next(*challenge); !next) {
        failure = next.error();
      } else {
        answer = std::move(*next);
      }
    }
    if (failure) {
      // Cancel the exchange; the server's answer to that is of no interest.
      if (WriteLine(ctx, "*")) (void)ReadReply(ctx, command_timeout_);
      return Fail(failure);
    }
    if (auto w = WriteLine(ctx, Base64Encode(answer), "***"); !w) return w;
  }
}

Status Client::Mail(const Context& ctx, std::string_view from, std::optional<int64_t> size, bool utf8) {
  if (auto st = CheckEnvelopeAddress(from); !st) return st;
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (size && Extension("SIZE")) line += " SIZE=" + std::to_string(*size);
  if (utf8 || !IsASCII(from)) {
    if (!Extension("SMTPUTF8")) return Fail(NewErr("smtpx: the server does not support SMTPUTF8"));
    line += " SMTPUTF8";
  }
  TRY(Cmd(ctx, line, {250}));
  return {};
}

Status Client::Rcpt(const Context& ctx, std::string_view to) {
  if (auto st = CheckEnvelopeAddress(to); !st) return st;
  TRY(Cmd(ctx, "RCPT TO:<" + std::string(to) + ">", {250, 251}));
  return {};
}

Result<std::string> Client::Data(const Context& ctx, std::string_view message) {
  TRY(Cmd(ctx, "DATA", {354}));
  std::string wire = EncodeData(message);
  std::string_view rest = wire;
  while (!rest.empty()) {
    std::string_view chunk = rest.substr(0, kDataChunk);
    rest.remove_prefix(chunk.size());
    Trace(chunk);
    // Each chunk must drain within the command time-out: a server that
    // stops reading is cut off, a slow but moving link is not.
    StepContext step(ctx, command_timeout_);
    TRY(conn_->Write(step.ctx, chunk));
  }
  // The reply to the data is bounded by the data time-out alone: a server
  // may be silent for minutes while it checks the message, and cutting it
  // then could leave a message it goes on to accept reported as not sent
  // (a retry would deliver it twice).
  conn_->Sock()->SetStallExempt(true);
  auto done = ReadReply(ctx, data_timeout_);
  conn_->Sock()->SetStallExempt(false);
  if (!done) return Fail(done.error());
  if (done->code != 250) return Fail(ReplyError::FromReply(*done));
  return done->Text();
}

Status Client::Quit(const Context& ctx) {
  // One limit for the whole exchange: the write and the read each take
  // their own step limit as well, but neither may reset the total.
  StepContext total(ctx, command_timeout_);
  TRY(Cmd(total.ctx, "QUIT", {221}));
  return {};
}

}  // namespace orvesta::smtpx

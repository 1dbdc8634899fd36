/*
 * Reads and writes one connection through its TLS session once there is one, and through the plain
 * socket before that. Received bytes collect in buf_; pos_ marks the first one not yet handed out,
 * and scanned_ counts the bytes after it already searched for a newline. Line reads and counted
 * reads share this buffer, so they can alternate without losing bytes.
 */
#include "net/conn.h"

#include <cstring>

#include "net/errors.h"

namespace orvesta::net {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view host, uint16_t port,
                                         const ConnectOptions& opts) {
  auto s = TRY(Socket::Connect(ctx, host, port, opts));
  return std::make_unique<Conn>(std::move(s));
}

Result<std::unique_ptr<Conn>> Conn::DialTLS(const Context& ctx, std::string_view host, uint16_t port,
                                            const TlsConfig& tls, const ConnectOptions& opts) {
  auto c = Dial(ctx, host, port, opts);
  if (!c) return Fail(c.error());
  if (auto st = (*c)->StartTLS(ctx, tls); !st) {
    (*c)->Close();
    return Fail(st.error());
  }
  return c;
}

Conn::Conn(std::shared_ptr<Socket> sock) : sock_(std::move(sock)) {}

Conn::~Conn() { Close(); }

void Conn::Close(bool graceful) {
  // The close notification needs the socket still open, so it goes first.
  if (graceful && tls_) tls_->SendCloseNotify();
  if (watchdog_) watchdog_->Stop();
  sock_->Close();
}

void Conn::StartWatchdog(Duration stall, Duration interval) {
  // A later call keeps the first watchdog and ignores its own durations.
  if (!watchdog_) watchdog_ = std::make_unique<StallWatchdog>(sock_, stall, interval);
}

Status Conn::StartTLS(const Context& ctx, const TlsConfig& tls) {
  if (tls_) return Fail(NewTlsErr("TLS is already active"));
  // Bytes read in the clear must not pass for data that came through TLS.
  if (Buffered() != 0) {
    return Fail(NewTlsErr("the server sent data before the TLS handshake (" + std::to_string(Buffered()) +
                          " bytes); refusing to continue"));
  }
  auto s = TRY(TlsSession::Handshake(ctx, sock_, tls));
  tls_ = std::move(s);
  buf_.clear();
  pos_ = scanned_ = 0;
  return {};
}

void Conn::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kChunk && pos_ > buf_.size() / 2) {
    // Erases only when the unread rest is shorter than what goes: at 70000 of 100000 bytes, 30000
    // move. scanned_ counts from pos_ and stays right.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

Result<size_t> Conn::Fill(const Context& ctx) {
  Compact();
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto r = tls_ ? tls_->Read(ctx, buf_.data() + old, kChunk) : sock_->Read(ctx, buf_.data() + old, kChunk);
  // Cuts the buffer back to the bytes received, none on failure, so the padding never reads as
  // data.
  buf_.resize(old + (r ? *r : 0));
  return r;
}

// The view includes the newline and points into buf_, so use it before the next read on this
// connection. An overlong line stays unconsumed.
Result<std::string_view> Conn::ReadLine(const Context& ctx, size_t max) {
  for (;;) {
    size_t avail = buf_.size() - pos_;
    if (avail > scanned_) {
      const char* start = buf_.data() + pos_;
      const void* lf = std::memchr(start + scanned_, '\n', avail - scanned_);
      if (lf) {
        size_t len = static_cast<const char*>(lf) - start + 1;
        if (len > max) {
          return Fail(NewNetErr(NetErrKind::Limit, "read line", 0, "line longer than " + std::to_string(max) + " bytes"));
        }
        std::string_view line(start, len);
        pos_ += len;
        scanned_ = 0;
        return line;
      }
      scanned_ = avail;
    }
    // With max 4, "abc\n" passes, but "abcd" fails without another read, since its newline would
    // be a fifth byte.
    if (scanned_ >= max) {
      return Fail(NewNetErr(NetErrKind::Limit, "read line", 0, "line longer than " + std::to_string(max) + " bytes"));
    }
    // Keep the partial line at the front so that the view stays whole.
    if (pos_ > 0 && scanned_ == buf_.size() - pos_) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    TRY(Fill(ctx));
  }
}

// Appends to out; on failure, the bytes already received stay there.
Status Conn::ReadFull(const Context& ctx, size_t n, std::string& out) {
  size_t avail = Buffered();
  size_t take = std::min(avail, n);
  out.append(buf_, pos_, take);
  pos_ += take;
  scanned_ = 0;
  n -= take;
  Compact();
  while (n > 0) {
    if (n >= kChunk) {
      // Large reads go straight into the destination.
      size_t old = out.size();
      size_t want = std::min(n, 4 * kChunk);
      out.resize(old + want);
      auto r = tls_ ? tls_->Read(ctx, out.data() + old, want) : sock_->Read(ctx, out.data() + old, want);
      out.resize(old + (r ? *r : 0));
      if (!r) return Fail(r.error());
      n -= *r;
      continue;
    }
    TRY(Fill(ctx));
    take = std::min(Buffered(), n);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

Result<size_t> Conn::ReadSome(const Context& ctx, char* buf, size_t n) {
  if (Buffered() == 0) {
    TRY(Fill(ctx));
  }
  size_t take = std::min(Buffered(), n);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  // Taking 3 of 10 searched bytes leaves 7 searched; taking more than were searched leaves 0.
  scanned_ = scanned_ > take ? scanned_ - take : 0;
  return take;
}

Status Conn::Write(const Context& ctx, std::string_view data) {
  return tls_ ? tls_->Write(ctx, data) : sock_->Write(ctx, data);
}

}  // namespace orvesta::net

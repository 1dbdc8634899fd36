// DNS through c-ares: TXT records for BIMI and host addresses for the
// guard. Each lookup has its own channel, driven by poll() over the
// channel's sockets and the context's descriptor, so a lookup ends as soon
// as its context does.
#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <mutex>

#include "logos/internal.h"

namespace orvesta::logos {
namespace {

// Turns c-ares' callbacks into blocking lookups. Each of the two factories returns a closure that
// opens a Channel, starts one query with a pointer to a state struct on its own stack, and lets
// Drive serve the sockets until the callback sets `done`; the closure then reads the status and
// records from that struct. No query may be pending when the closure returns, since its callback
// would write to a dead struct. The call_once lets concurrent first lookups initialise the library
// a single time.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

class Channel {
 public:
  static Result<std::unique_ptr<Channel>> Open(const std::string& servers, const std::string& name) {
    initLibrary();
    auto c = std::unique_ptr<Channel>(new Channel());
    ares_options o{};
    // NOSEARCH asks for the name as given, without the search domains of the resolver
    // configuration.
    o.flags = ARES_FLAG_NOSEARCH;
    int st = ares_init_options(&c->ch_, &o, ARES_OPT_FLAGS);
    if (st != ARES_SUCCESS) {
      // Cleared so that the destructor does not destroy a channel whose setup failed.
      c->ch_ = nullptr;
      return Fail(Error(std::make_shared<DNSError>(name, ares_strerror(st), false)));
    }
    if (!servers.empty()) {
      st = ares_set_servers_ports_csv(c->ch_, servers.c_str());
      if (st != ARES_SUCCESS) return Fail(Error(std::make_shared<DNSError>(name, ares_strerror(st), false)));
    }
    return c;
  }
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  ares_channel get() { return ch_; }

  // Runs the channel until `done` or the context ends (then every query is
  // cancelled and its callback runs with ARES_ECANCELLED).
  Status Drive(const Context& ctx, const bool& done) {
    // `done` refers to the flag that the callback sets. c-ares may call back inside the query call
    // itself, and then the loop body does not run at all.
    while (!done) {
      if (Error e = ctx.Err()) {
        // Cancelling runs the callback now, while its state is alive. The closures declare that
        // state after the channel, so it is destroyed first, and a query left over for
        // ares_destroy would call back into it.
        ares_cancel(ch_);
        return Fail(e);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> pfs;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) pfs.push_back({socks[i], ev, 0});
      }
      size_t nsocks = pfs.size();
      if (ctx.Fd() >= 0) pfs.push_back({ctx.Fd(), POLLIN, 0});
      // Sleeps until c-ares' next query timeout is due but at most one second, so a context
      // without a descriptor is still checked regularly.
      timeval tv{}, maxtv{1, 0};
      timeval* t = ares_timeout(ch_, &maxtv, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int n = ::poll(pfs.data(), pfs.size(), ms);
      if (n < 0 && errno != EINTR) {
        ares_cancel(ch_);
        return Fail(ErrnoErr("dns poll", errno));
      }
      if (n <= 0) {
        // On a poll timeout or EINTR no socket is served; two bad sockets let c-ares handle just
        // its expired queries.
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (size_t i = 0; i < nsocks; ++i) {
        // Errors and hangups are passed on as readable, so that c-ares reads the socket and meets
        // the failure itself.
        ares_socket_t r = (pfs[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfs[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (pfs[i].revents & POLLOUT) ? pfs[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch_, r, w);
      }
    }
    return {};
  }

 private:
  Channel() = default;
  ares_channel ch_ = nullptr;
};

// ENODATA means that the name exists without a record of the asked type; it counts as not found
// too, which isTransient takes as definitive.
Error dnsError(const std::string& name, int status) {
  bool not_found = status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME;
  return Error(std::make_shared<DNSError>(name, not_found ? "no such host" : ares_strerror(status), not_found));
}

// Caps on what one answer may hand back.
constexpr size_t kMaxTXT = 64;
constexpr size_t kMaxTXTBytes = 65536;
constexpr size_t kMaxAddrs = 64;

struct TXTState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> out;
};

void onTXT(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* s = static_cast<TXTState*>(arg);
  // Set before the early returns below, because Drive would otherwise keep waiting after a failed
  // query.
  s->done = true;
  s->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  int st = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (st != ARES_SUCCESS) {
    s->status = st;
    return;
  }
  size_t bytes = 0;
  for (ares_txt_ext* p = txt; p != nullptr; p = p->next) {
    // One TXT record may arrive as several strings of up to 255 bytes; record_start marks the
    // first, and the others are appended to the same entry.
    if (p->record_start || s->out.empty()) {
      if (s->out.size() >= kMaxTXT) break;
      s->out.emplace_back();
    }
    bytes += p->length;
    // The chunk that would pass the cap is not appended: with 65500 bytes held, 100 more make
    // 65600 and end the loop.
    if (bytes > kMaxTXTBytes) break;
    s->out.back().append(reinterpret_cast<const char*>(p->txt), p->length);
  }
  ares_free_data(txt);
}

struct AddrState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddress> out;
};

void onAddr(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* s = static_cast<AddrState*>(arg);
  s->done = true;
  s->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr && s->out.size() < kMaxAddrs; n = n->ai_next) {
    auto ip = addrOf(n->ai_addr, n->ai_addrlen);
    if (ip && std::find(s->out.begin(), s->out.end(), *ip) == s->out.end()) s->out.push_back(*ip);
  }
  ares_freeaddrinfo(res);
}

}  // namespace

LookupTXTFunc CaresLookupTXT(std::string servers) {
  return [servers = std::move(servers)](const Context& parent, const std::string& name)
             -> Result<std::vector<std::string>> {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(4));
    ScopedCancel release(cancel);
    auto ch = TRY(Channel::Open(servers, name));
    TXTState st;
    ares_query(ch->get(), name.c_str(), ns_c_in, ns_t_txt, onTXT, &st);
    TRY(ch->Drive(ctx, st.done));
    if (st.status != ARES_SUCCESS) return Fail(dnsError(name, st.status));
    return std::move(st.out);
  };
}

LookupIPFunc CaresLookupIP(std::string servers) {
  // Sets no time limit of its own, unlike the TXT lookup; guardedDial passes a context limited to
  // four seconds.
  return [servers = std::move(servers)](const Context& ctx, const std::string& host) -> Result<std::vector<IPAddress>> {
    auto ch = TRY(Channel::Open(servers, host));
    AddrState st;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // NOSORT also keeps c-ares from opening sockets towards the found addresses in order to rank
    // them.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(ch->get(), host.c_str(), nullptr, &hints, onAddr, &st);
    TRY(ch->Drive(ctx, st.done));
    if (st.status != ARES_SUCCESS) return Fail(dnsError(host, st.status));
    return std::move(st.out);
  };
}

}  // namespace orvesta::logos

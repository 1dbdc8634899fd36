// Time to fetch and hand over the summaries of a large Dovecot mailbox in
// batches of 100, next to the time Dovecot takes to send the same answer
// to a reader that only drains the bytes. Needs the test servers running
// (ORVESTA_FIXTURES, e.g. from `ctest -R fixtures.dovecot.start` or
// `fixturectl`). Usage: orvesta_imapx_fetch_bench [messages] (100000).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fixtures/mail_servers.h"
#include "imapx/fetch.h"
#include "net/conn.h"

using namespace orvesta;
namespace fx = orvesta::fixtures;

namespace {

std::unique_ptr<imapx::Client> Open(const fx::Login& login) {
  const auto& env = fx::Dovecot();
  auto conn = net::Conn::Dial(Context(), env.Get("IMAP_HOST"), static_cast<uint16_t>(env.Port("IMAP_PORT")));
  if (!conn) return nullptr;
  auto c = std::make_unique<imapx::Client>(std::move(*conn));
  if (!c->ReadGreeting(Context()) || !c->Login(Context(), login.user, login.password)) return nullptr;
  if (!c->Select(Context(), "INBOX", true)) return nullptr;
  return c;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  auto login = fx::NewUser("imapx-bench");
  fx::Mailctl({"seed", login.user, "-n", std::to_string(n)});

  // Dovecot alone: the same command, the answer drained without parsing.
  // The first run also fills Dovecot's cache; the second is the fair one.
  size_t bytes = 0;
  auto drain = [&]() -> double {
    auto raw = Open(login);
    if (!raw) return -1;
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "B1 UID FETCH 1:* (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE)\r\n";
    if (!raw->Conn().Write(Context(), cmd)) return -1;
    std::string tail;
    bytes = 0;
    char buf[1 << 16];
    for (;;) {
      auto got = raw->Conn().ReadSome(Context(), buf, sizeof buf);
      if (!got || *got == 0) return -1;
      bytes += *got;
      tail.append(buf, *got);
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      if (tail.find("\r\nB1 OK") != std::string::npos || tail.find("\r\nB1 NO") != std::string::npos) break;
    }
    return Since(t0);
  };
  double cold = drain();
  double server = drain();
  if (cold < 0 || server < 0) return 1;

  auto c = Open(login);
  if (!c) return 1;
  size_t count = 0, batches = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto st = imapx::FetchSummaries(Context(), *c, imapx::NumSet::Range(1, 0), true, 100,
                                  [&](std::vector<imapx::Summary> b) -> Status {
                                    count += b.size();
                                    batches++;
                                    return {};
                                  });
  double ours = Since(t0);
  if (!st) {
    std::fprintf(stderr, "fetch: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("messages %zu in %zu batches, answer %.1f MB\n", count, batches, static_cast<double>(bytes) / 1e6);
  std::printf("dovecot sends the answer: %.3f s cold (cache filled), %.3f s warm (%.0f msgs/s)\n", cold, server,
              static_cast<double>(count) / server);
  std::printf("FetchSummaries hands it over: %.3f s (%.0f msgs/s)\n", ours, static_cast<double>(count) / ours);
  return 0;
}

// Peak memory of the client against hostile answers: a LIST flood of
// 214 MiB, one literal of 128 MiB (refused at the literal cap, and read
// with the cap raised to show what one literal costs) next to a literal at
// the cap, and a body structure of 100,000 parts next to one at the cap. Each case runs in a child process of its own so that its
// peak (getrusage's maximum resident set) is its own; the scripted server
// runs in the same child and sends from one small buffer.
// Usage: orvesta_imapx_memory_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "imapx/fetch.h"
#include "net/conn.h"
#include "testutil/script_server.h"

using namespace orvesta;

namespace {

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Sends `total` bytes made of `unit` repeated, in 1 MiB writes.
bool SendRepeated(testutil::Peer& p, const std::string& unit, size_t total) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += unit;
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(chunk.size(), total - sent);
    if (!p.Send(std::string_view(chunk).substr(0, n))) return false;
    sent += n;
  }
  return true;
}

struct Case {
  const char* name;
  std::function<void(testutil::Peer&)> serve;  // after the greeting and one command line
  std::function<std::string(imapx::Client&)> run;
  imapx::Limits limits;
};

void RunCase(const Case& c) {
  testutil::ScriptServer srv([&](testutil::Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    p.ReadLine();
    c.serve(p);
  });
  auto conn = net::Conn::Dial(Context(), "127.0.0.1", srv.Port());
  if (!conn) return;
  imapx::ClientOptions o;
  o.limits = c.limits;
  imapx::Client client(std::move(*conn), o);
  if (!client.ReadGreeting(Context())) return;
  long before = RssKiB();
  std::string outcome = c.run(client);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%-44s peak %7.1f MiB (%+7.1f MiB over the %5.1f MiB before)  %s\n", c.name, ru.ru_maxrss / 1024.0,
              (ru.ru_maxrss - before) / 1024.0, before / 1024.0, outcome.c_str());
  std::fflush(stdout);
  client.Close();
}

std::string Literal(size_t n) {
  return "* 1 FETCH (UID 1 BODY[] {" + std::to_string(n) + "}\r\n";
}

}  // namespace

int main() {
  const size_t kFlood = 214u << 20;
  const size_t kBig = 128u << 20;
  const size_t kCap = imapx::Limits{}.max_literal;
  imapx::Limits raised;
  raised.max_literal = 256u << 20;
  raised.max_response = 260u << 20;

  auto fetch_raw = [](imapx::Client& c) {
    auto r = imapx::FetchRaw(Context(), c, 1);
    if (!r) return "failed: " + r.error().Message();
    return "read " + std::to_string(r->size()) + " bytes";
  };
  auto literal = [](size_t n) {
    return [n](testutil::Peer& p) {
      if (!p.Send(Literal(n))) return;
      if (!SendRepeated(p, "0123456789abcdef", n)) return;
      p.Send(")\r\nA1 OK done\r\n");
    };
  };
  auto parts = [](int n) {
    return [n](testutil::Peer& p) {
      std::string unit = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";
      std::string head =
          "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
          "ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (";
      if (!p.Send(head)) return;
      if (!SendRepeated(p, unit, unit.size() * static_cast<size_t>(n))) return;
      p.Send(" \"MIXED\"))\r\nA1 OK done\r\n");
    };
  };
  auto summaries = [](imapx::Client& c) {
    size_t got = 0;
    auto st = imapx::FetchSummaries(Context(), c, imapx::NumSet::Range(1, 0), true, 100,
                                    [&](std::vector<imapx::Summary> b) -> Status {
                                      got += b.size();
                                      return {};
                                    });
    if (!st) return "failed: " + st.error().Message().substr(0, 100);
    return "fetched " + std::to_string(got) + " summary";
  };
  const Case cases[] = {
      {"LIST flood of 214 MiB",
       [&](testutil::Peer& p) {
         SendRepeated(p, "* LIST (\\HasNoChildren) \"/\" \"Folder/abcdefghijklmnopqrstu\"\r\n", kFlood);
         p.Send("A1 OK done\r\n");
       },
       [](imapx::Client& c) {
         auto l = c.List(Context(), "", "*");
         if (!l) return "failed: " + l.error().Message();
         return "listed " + std::to_string(l->size()) + " mailboxes";
       },
       {}},
      {"literal of 128 MiB (default caps)", literal(kBig), fetch_raw, {}},
      {"literal at the cap (72 MiB)", literal(kCap), fetch_raw, {}},
      {"literal of 128 MiB (cap raised to 256 MiB)", literal(kBig), fetch_raw, raised},
      {"body structure of 100,000 parts", parts(100000), summaries, {}},
      {"body structure at the cap (4,999 parts)", parts(4999), summaries, {}},
  };
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      RunCase(c);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}

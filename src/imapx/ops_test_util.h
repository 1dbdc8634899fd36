// A scripted IMAP server for the tests of the mailbox, fetch and change
// operations: it greets with the given capabilities, records every command
// line (and the literals that follow) and answers each command with the
// text the test's reply function gives, "$T" standing for the tag.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "imapx/client.h"
#include "imapx/scripted_test.h"
#include "net/conn.h"

namespace orvesta::imapx::testing {

class FakeImap {
 public:
  using ReplyFn = std::function<std::string(const std::string& cmd)>;
  FakeImap(std::string caps, ReplyFn reply)
      : caps_(std::move(caps)), reply_(std::move(reply)), server_([this](Peer& p, int) { Run(p); }) {}

  std::unique_ptr<Client> Connect() {
    auto conn = net::Conn::Dial(Context(), "127.0.0.1", server_.Port());
    EXPECT_TRUE(conn);
    if (!conn) return nullptr;
    auto c = std::make_unique<Client>(std::move(*conn));
    auto g = c->ReadGreeting(Context());
    EXPECT_TRUE(g) << g.error().Message();
    return c;
  }
  // Command lines without their tags, literals appended.
  std::vector<std::string> Commands() const { return seen_.Lines(); }
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : seen_.Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  void Run(Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 " + caps_ + "] ready\r\n");
    for (;;) {
      std::string line = p.ReadLine();
      if (p.AtEnd()) return;
      // Collect literals: "{n}" waits for "+", "{n+}" does not.
      std::string full = line;
      while (!line.empty() && line.back() == '}') {
        size_t open = line.rfind('{');
        if (open == std::string::npos) break;
        std::string num = line.substr(open + 1, line.size() - open - 2);
        bool nonsync = !num.empty() && num.back() == '+';
        if (nonsync) num.pop_back();
        size_t n = std::stoul(num);
        if (!nonsync) p.Send("+ go\r\n");
        std::string data;
        while (data.size() < n) {
          std::string got = p.ReadSome(n - data.size());
          if (got.empty()) return;
          data += got;
        }
        line = p.ReadLine();
        full += data + line;
      }
      size_t sp = full.find(' ');
      std::string tag = full.substr(0, sp);
      std::string cmd = sp == std::string::npos ? "" : full.substr(sp + 1);
      seen_.Add(cmd);
      std::string out;
      if (cmd == "LOGOUT") {
        out = "* BYE bye\r\n$T OK done\r\n";
      } else {
        out = reply_(cmd);
        if (out.empty()) out = "$T OK done\r\n";
      }
      for (size_t at; (at = out.find("$T")) != std::string::npos;) out.replace(at, 2, tag);
      p.Send(out);
      if (cmd == "LOGOUT") return;
    }
  }

  std::string caps_;
  ReplyFn reply_;
  Transcript seen_;
  ScriptServer server_;
};

}  // namespace orvesta::imapx::testing

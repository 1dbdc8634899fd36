// The scripted IMAP server of the shared test helpers for the tests of the
// mailbox, fetch and change operations, with a client connected to it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "imapx/client.h"
#include "imapx/scripted_test.h"
#include "net/conn.h"

namespace orvesta::imapx::testing {

class FakeImap : public testutil::ImapServer {
 public:
  using ImapServer::ImapServer;

  // A client that has read the greeting.
  std::unique_ptr<Client> Connect(ClientOptions opts = {}) {
    auto conn = net::Conn::Dial(Context(), "127.0.0.1", Port());
    EXPECT_TRUE(conn);
    if (!conn) return nullptr;
    auto c = std::make_unique<Client>(std::move(*conn), std::move(opts));
    auto g = c->ReadGreeting(Context());
    EXPECT_TRUE(g) << g.error().Message();
    return c;
  }
};

}  // namespace orvesta::imapx::testing

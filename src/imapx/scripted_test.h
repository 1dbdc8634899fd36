// The scripted loopback servers of the shared test helpers, under the names
// this component's tests use.
#pragma once

#include "testutil/script_server.h"

namespace orvesta::imapx::testing {

using testutil::OpenFds;
using testutil::Peer;
using testutil::ScriptServer;
using testutil::Transcript;

}  // namespace orvesta::imapx::testing

// The account form's connection test: the form's IMAP and SMTP settings
// tried against the servers step by step, on connections of the test's
// own (never an account session's); nothing is stored and no account
// changes.
//
// A password stored for an account is sent only to the servers it was
// stored for: the form's host, port and user name (after normalising) must
// equal the stored account's and its security must not be weaker. A form
// that points elsewhere has to bring its own password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/account_deps.h"
#include "model/records.h"

namespace orvesta::engine {

// Runs the IMAP chain (dial, login, folder list) and the SMTP chain (dial,
// login) in parallel under one 20 s limit. Fails only for an invalid form
// (the normaliser's error) or a missing password ("invalidInput" "enter the
// password to test the connection", field imapPassword, or smtpPassword
// when only the SMTP server changed); every connection problem is a failed
// step of the result.
Result<model::TestResult> TestConnection(const Context& ctx, const AccountDeps& deps, const model::AccountInput& input);

// Whether a password stored for the server `stored` may be sent to the
// server `form` (both normalised): the same host, port and user name, and
// a security mode at least as strong.
bool sameServer(const model::ServerConfig& form, const model::ServerConfig& stored);

// The stored account as the normaliser would write it now, so that it
// compares with a normalised form; none when it no longer passes.
std::optional<model::AccountConfig> normalizedStored(const model::AccountConfig& stored, int64_t nowMs);

// The MailError's message in the error's chain, else the error's text.
std::string errText(const Error& err);

// "host:port (security)"; an IPv6 host in square brackets. The user name
// is not shown.
std::string endpoint(const std::string& host, int64_t port, const std::string& security,
                     const std::string& username = "");

}  // namespace orvesta::engine

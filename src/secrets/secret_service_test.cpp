// The Secret Service back end for real: these tests run only under
// with_secret_service.sh (a private bus and keyring) or with no session bus
// at all; the CTest tests secrets.secret_service and secrets.no_bus start
// them that way.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "model/errors.h"
#include "secrets/keyring.h"
#include "secrets/secrets.h"
#include "secrets/test_util.h"

namespace orvesta::secrets {
namespace {

using testing::TempDir;

// getenv gives null for an unset variable. The match is exact, so a value such as "true" does not
// count as "1".
bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

// What another Secret Service client sees under the same attributes.
std::string secretTool(const std::string& args) {
  std::string out;
  // The arguments reach a shell unquoted, so callers must pass words that need no quoting. If the
  // tool fails to start or finds nothing, the result is empty and the caller's comparison fails.
  FILE* p = ::popen(("secret-tool " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // Nothing is trimmed: secret-tool adds a newline only on a terminal, and here it writes to a
  // pipe.
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so a plain run of the binary does not write to the
    // user's own keyring.
    if (!envIs("ORVESTA_TEST_SECRET_SERVICE", "1")) GTEST_SKIP() << "needs with_secret_service.sh";
  }
};

TEST_F(SecretServiceTest, StoresReadsAndDeletesEntries) {
  auto kr = NewSecretServiceKeyring();
  const std::string user = "acc-1/imap";
  // Mixes a space, UTF-8, a control byte and both quotes to show that bytes come back unchanged. A
  // hex escape runs on through any hex digits, so a character put after \xA9 or \x01 must not be
  // one.
  const std::string secret = "pa ss\xC3\xA9wörd\x01\"'";

  auto missing = kr->Get(kServiceName, user);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKeyringNotFound())) << missing.error().Message();

  ASSERT_TRUE(kr->Set(kServiceName, user, secret));
  auto got = kr->Get(kServiceName, user);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, secret);
  // Another client finds it under the service name and the entry name.
  EXPECT_EQ(secretTool("lookup service net.halvane.orvesta username acc-1/imap"), secret);

  // The same service and user name address the same item, so this must replace the value rather
  // than add a second entry.
  ASSERT_TRUE(kr->Set(kServiceName, user, "replaced"));
  EXPECT_EQ(*kr->Get(kServiceName, user), "replaced");

  ASSERT_TRUE(kr->Delete(kServiceName, user));
  auto gone = kr->Get(kServiceName, user);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrKeyringNotFound()));
  // Unlike fileStore::Delete, removing what is not there is an error here: libsecret reports that
  // nothing was removed without setting an error, and Delete turns that into ErrKeyringNotFound.
  auto again = kr->Delete(kServiceName, user);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyringNotFound()));

  // The limit is inclusive: 2560 bytes pass, and 2561 are refused before any call to the service.
  EXPECT_TRUE(kr->Set(kServiceName, "acc-1/smtp", std::string(2560, 'x')));
  auto big = kr->Set(kServiceName, "acc-1/smtp", std::string(2561, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrKeyringTooBig()));
  // The refused Set must leave the earlier value in place.
  EXPECT_EQ(kr->Get(kServiceName, "acc-1/smtp")->size(), 2560u);
  ASSERT_TRUE(kr->Delete(kServiceName, "acc-1/smtp"));
}

TEST_F(SecretServiceTest, CredentialStoreUsesTheKeychainAndNoFile) {
  TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  auto store = Store::New(dir.path(), Options{.log = log});
  auto put = store->Put("acc-2", "imap", "imap-secret");
  ASSERT_TRUE(put) << put.error().Message();
  // Put returns where the secret went, and callers hand that word back to Get as its third
  // argument.
  EXPECT_EQ(*put, "keyring");
  ASSERT_EQ(*store->Put("acc-2", "smtp", "smtp-secret"), "keyring");
  EXPECT_FALSE(testing::Exists(dir.file("secrets.enc")));
  EXPECT_FALSE(testing::Exists(dir.file("secrets.key")));

  // A second Store, so the values have to come from the keychain and not from anything the first
  // one holds in memory.
  auto fresh = Store::New(dir.path(), Options{.log = log});
  EXPECT_EQ(*fresh->Get("acc-2", "imap", "keyring"), "imap-secret");
  EXPECT_EQ(*fresh->Get("acc-2", "smtp", "keyring"), "smtp-secret");

  ASSERT_TRUE(fresh->Delete("acc-2"));
  auto after = Store::New(dir.path(), Options{.log = log})->Get("acc-2", "imap", "keyring");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrSecretNotFound()));
  EXPECT_TRUE(log->Records().empty());
}

// The process id of the Secret Service on the private bus.
int secretServicePid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return -1;
  }
  // The question goes to the bus daemon, not to the Secret Service, and fails when nobody owns the
  // name. The expected reply type is given, so the "(u)" unpacking below always fits.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<int>(pid);
}

TEST_F(SecretServiceTest, StalledServiceTimesOutInsteadOfBlocking) {
  // Short, so that a call to the frozen daemon is cancelled after 400 ms; the back end's second
  // bound gives up about a second later if the cancellation is ignored.
  auto kr = NewSecretServiceKeyring(std::chrono::milliseconds(400));
  ASSERT_TRUE(kr->Set(kServiceName, "acc-3/imap", "before-stall"));
  // The Set above ensures that the service is running and owns its bus name by now.
  int pid = secretServicePid();
  // The lookup returns -1 on failure, and kill with -1 would signal every process this user may
  // signal.
  ASSERT_GT(pid, 1);
  // Freeze the daemon this test's bus started; it answers nothing until
  // it is resumed.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Resumes the daemon when an assertion ends the test early; otherwise it would stay frozen for
  // whatever runs next.
  auto resume = Defer([pid] { ::kill(pid, SIGCONT); });

  auto got = kr->Get(kServiceName, "acc-3/imap");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secret service: lookup timed out after 400ms");
  auto set = kr->Set(kServiceName, "acc-3/imap", "during-stall");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Message().find("timed out"), std::string::npos) << set.error().Message();
  // The error must not quote the secret it failed to store.
  EXPECT_EQ(set.error().Message().find("during-stall"), std::string::npos);

  // Through the credential store: the keychain write times out and the
  // password goes to the file.
  TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  auto store = Store::New(dir.path(), Options{.keyring = kr, .log = log});
  auto put = store->Put("acc-3", "smtp", "smtp-during-stall");
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(*put, "file");
  EXPECT_TRUE(log->Has("keyring unavailable, storing password in the local secrets file"));

  // Resumed by hand because the steps below need a running daemon; dismissing the guard first
  // avoids a second signal at scope exit.
  resume.Dismiss();
  ::kill(pid, SIGCONT);
  // Uses the default five seconds, giving the daemon time to catch up. The value is not compared,
  // since the Set that timed out may still be carried out after the resume.
  auto after = NewSecretServiceKeyring()->Get(kServiceName, "acc-3/imap");
  ASSERT_TRUE(after) << after.error().Message();
  (void)NewSecretServiceKeyring()->Delete(kServiceName, "acc-3/imap");
  (void)NewSecretServiceKeyring()->Delete(kServiceName, "acc-3/smtp");
}

TEST(NoSessionBus, CredentialStoreFallsBackToTheFile) {
  if (!envIs("ORVESTA_TEST_NO_BUS", "1")) GTEST_SKIP() << "run by the secrets.no_bus test";
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  // With a display set, a session bus can be started automatically through X11.
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  // GLib also finds a session bus at $XDG_RUNTIME_DIR/bus.
  ASSERT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  auto store = Store::New(dir.path(), Options{.log = log});

  auto start = std::chrono::steady_clock::now();
  auto put = store->Put("acc-4", "imap", "file-only-secret");
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(*put, "file");
  // Four seconds is below the keychain's default time-out of five, so a call that waited for its
  // deadline would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "fails at once without a bus";
  EXPECT_TRUE(log->Has("keyring unavailable, storing password in the local secrets file"));
  EXPECT_TRUE(testing::Exists(dir.file("secrets.enc")));
  EXPECT_EQ(testing::Mode(dir.file("secrets.key")), 0600u);

  auto fresh = Store::New(dir.path(), Options{.log = log});
  EXPECT_EQ(*fresh->Get("acc-4", "imap", "file"), "file-only-secret");
  // Only the imap secret was stored, so a read of smtp from the file falls back to it.
  EXPECT_EQ(*fresh->Get("acc-4", "smtp", "file"), "file-only-secret");

  // Naming the keychain rules out the file, even though the file holds this entry.
  auto viaKeyring = Store::New(dir.path(), Options{.log = log})->Get("acc-4", "imap", "keyring");
  ASSERT_FALSE(viaKeyring);
  auto me = model::AsMailError(viaKeyring.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "keyring");
  EXPECT_TRUE(me->Retryable);

  // Succeeds although the keychain cannot be reached; the log entry records that it was not
  // checked.
  ASSERT_TRUE(fresh->Delete("acc-4"));
  EXPECT_TRUE(log->Has("account secrets removed from the local secrets file; the system keychain could not be checked"));
  EXPECT_FALSE(testing::Exists(dir.file("secrets.enc")));
  for (const auto& r : log->Records()) {
    for (const auto& a : r.attrs) EXPECT_EQ(a.value.find("file-only-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvesta::secrets

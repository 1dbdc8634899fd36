/*
 * Tests the credential store against a fake keychain, a memory logger and a temporary directory.
 * Switches on the fake make its writes, reads or deletes fail, and the tests then check the
 * returned back end, the stored entries, the log and the error record. Many tests build a second
 * store over the same keychain and directory: its cache starts empty, so its answers come from
 * what was really stored. Several tests depend on the order of their steps or table rows, since
 * earlier ones leave entries behind.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include "model/errors.h"
#include "secrets/test_util.h"

namespace orvesta::secrets {
namespace {

using testing::FakeKeyring;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The constructor body runs after the members below are initialised, so makeStore already finds
// the directory, keychain and log in place.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { store = makeStore(); }
  // Each call gives a store with an empty cache over the same keychain, log and directory, much
  // like a restart of the program.
  std::shared_ptr<Store> makeStore() { return Store::New(dir.path(), Options{.keyring = keyring, .log = log}); }
  fileStore& file() { return *fileView; }
  // Gives false both for a missing entry and for a file that cannot be read.
  bool fileHolds(const std::string& name) {
    auto got = fileView->Get(name);
    return got && got->has_value();
  }
  // No log line and no error text may show a password.
  void expectNoLeak(const std::string& password) {
    for (const auto& r : log->Records()) {
      EXPECT_EQ(r.msg.find(password), std::string::npos) << r.msg;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.find(password), std::string::npos) << a.key;
    }
  }

  TempDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<Store> store;
  // A second view of the same secrets file, which lets tests read and write entries without going
  // through the store or its cache.
  std::unique_ptr<fileStore> fileView = std::make_unique<fileStore>(dir.path());
};

TEST_F(StoreTest, WorkingKeychainStoresThereAndMakesNoFile) {
  auto put = store->Put("a1", "imap", "hunter2");
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(*put, "keyring");
  EXPECT_TRUE(keyring->Has("a1/imap"));
  // The service name is written out here, so a change to the constant fails the test instead of
  // silently losing stored entries.
  EXPECT_EQ(keyring->entries[FakeKeyring::Key("net.halvane.orvesta", "a1/imap")], "hunter2");
  EXPECT_FALSE(file().Exists());
  EXPECT_FALSE(testing::Exists(dir.file("secrets.key")));

  // A fresh store reads the keychain; SMTP falls back to the IMAP password.
  auto fresh = makeStore();
  auto imap = fresh->Get("a1", "imap", "keyring");
  auto smtp = fresh->Get("a1", "smtp", "keyring");
  ASSERT_TRUE(imap);
  ASSERT_TRUE(smtp);
  EXPECT_EQ(*imap, "hunter2");
  EXPECT_EQ(*smtp, "hunter2");
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(StoreTest, FailingKeychainFallsBackToFileThenMovesBackWhenItWorksAgain) {
  // Only writes fail with this switch; reads still work, which the copy in a later test needs.
  keyring->failSet = true;
  auto first = store->Put("a1", "imap", "imap-pw");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "file");
  EXPECT_TRUE(fileHolds("a1/imap"));
  EXPECT_TRUE(log->Has("keyring unavailable, storing password in the local secrets file"));
  // The first record must be the fallback warning, because the failed write is the first thing
  // that Put logs.
  auto rec = log->Records().front();
  EXPECT_EQ(rec.level, LogLevel::Warn);
  EXPECT_EQ(rec.Attr("account"), "a1");
  EXPECT_EQ(rec.Attr("proto"), "imap");
  EXPECT_EQ(rec.Attr("err"), "keychain locked");

  keyring->failSet = false;
  // This Put reaches the keychain, finds the IMAP password in the file, moves it over and then
  // deletes the file copies.
  auto second = store->Put("a1", "smtp", "smtp-pw");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "keyring");
  EXPECT_TRUE(keyring->Has("a1/imap"));
  EXPECT_TRUE(keyring->Has("a1/smtp"));
  EXPECT_FALSE(file().Exists()) << "the emptied secrets file is removed";

  auto fresh = makeStore();
  EXPECT_EQ(*fresh->Get("a1", "imap", "keyring"), "imap-pw");
  EXPECT_EQ(*fresh->Get("a1", "smtp", "keyring"), "smtp-pw");
  expectNoLeak("imap-pw");
  expectNoLeak("smtp-pw");
}

TEST_F(StoreTest, FailedMoveOfOtherPasswordKeepsBothInFile) {
  keyring->failSet = true;
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "file");
  keyring->failSet = false;
  // The SMTP password itself is accepted, so the failure comes in the second step, after one
  // keychain entry has been written and must be taken back.
  keyring->failSetUsers = {"a1/imap"};  // the move of the IMAP password fails
  auto put = store->Put("a1", "smtp", "smtp-pw");
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, "file");
  EXPECT_TRUE(fileHolds("a1/imap"));
  EXPECT_TRUE(fileHolds("a1/smtp"));
  EXPECT_FALSE(keyring->Has("a1/smtp")) << "the entry just written is deleted again";
  EXPECT_TRUE(log->Has("cannot move the account's other secret to the keyring, keeping passwords in the local secrets file"));
  // The old store would answer from its cache; a new one shows that both passwords are in the
  // file.
  auto fresh = makeStore();
  EXPECT_EQ(*fresh->Get("a1", "smtp", "file"), "smtp-pw");
  EXPECT_EQ(*fresh->Get("a1", "imap", "file"), "imap-pw");
}

TEST_F(StoreTest, FilePutCopiesTheOtherPasswordFromTheKeychain) {
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "keyring");
  keyring->failSet = true;
  auto fresh = makeStore();  // empty cache: the copy comes from the keychain
  ASSERT_EQ(*fresh->Put("a1", "smtp", "smtp-pw"), "file");
  EXPECT_TRUE(fileHolds("a1/imap"));
  EXPECT_TRUE(fileHolds("a1/smtp"));
  EXPECT_TRUE(keyring->Has("a1/imap")) << "the other password's keychain entry stays";
}

TEST_F(StoreTest, PasswordSizeLimitPerProtocol) {
  struct Case {
    std::string proto;
    size_t size;
    bool ok;
  };
  // The limit is inclusive: 2560 bytes pass and 2561 do not. The second row needs the first, whose
  // password must survive the refused write.
  for (const Case& c : std::vector<Case>{{"imap", 2560, true}, {"imap", 2561, false}, {"smtp", 2561, false}}) {
    SCOPED_TRACE(c.proto + " " + std::to_string(c.size));
    std::string pw(c.size, 'p');
    auto put = store->Put("big", c.proto, pw);
    if (c.ok) {
      ASSERT_TRUE(put);
      EXPECT_EQ(*put, "keyring");
      continue;
    }
    ASSERT_FALSE(put);
    auto me = model::AsMailError(put.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, c.proto + "Password");
    EXPECT_EQ(put.error().Message(), "the password is too long for the system keychain");
    // The form error carries the keychain's failure as its cause, so the sentinel is still found
    // through it.
    EXPECT_TRUE(put.error().Is(ErrKeyringTooBig()));
    EXPECT_FALSE(file().Exists()) << "no fallback to the file";
    auto it = keyring->entries.find(FakeKeyring::Key(kServiceName, "big/" + c.proto));
    if (c.proto == "imap") {
      ASSERT_NE(it, keyring->entries.end());
      // A size of 2561 here would mean that the refused password had replaced the stored one.
      EXPECT_EQ(it->second.size(), 2560u) << "the earlier password stays";
    } else {
      EXPECT_EQ(it, keyring->entries.end());
    }
  }
}

TEST_F(StoreTest, PutRefusesBadInput) {
  struct Case {
    std::string id, proto, field, message;
  };
  // The last row leaves the protocol empty, so the message ends in a space.
  for (const Case& c : std::vector<Case>{{"", "imap", "id", "account id is required"},
                                         {"a1", "pop3", "proto", "unknown protocol pop3"},
                                         {"a1", "", "proto", "unknown protocol "}}) {
    auto put = store->Put(c.id, c.proto, "pw");
    ASSERT_FALSE(put);
    auto me = model::AsMailError(put.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, c.field);
    EXPECT_EQ(put.error().Message(), c.message);
  }
  // The counter shows that bad input is refused before the keychain is asked to store anything.
  EXPECT_EQ(keyring->sets, 0);
}

TEST_F(StoreTest, KeychainAndFileBothFailingIsInternal) {
  keyring->failSet = true;
  // A key file of 31 bytes instead of 32 makes the secrets file refuse the write, so neither back
  // end can take the password.
  WriteFile(dir.file("secrets.key"), std::string(31, 'k'));
  auto put = store->Put("a1", "imap", "topsecret");
  ASSERT_FALSE(put);
  auto me = model::AsMailError(put.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "internal");
  EXPECT_EQ(put.error().Message(), "cannot store the password: secrets: key file " + dir.file("secrets.key") +
                                       " has 31 bytes, want 32");
  EXPECT_EQ(put.error().Message().find("topsecret"), std::string::npos);
  // Get fails too, which shows that the failed Put left no password in the cache.
  auto get = store->Get("a1", "imap", "file");
  EXPECT_FALSE(get);
}

TEST_F(StoreTest, GetLookupRules) {
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "keyring");
  auto fresh = makeStore();
  struct Case {
    std::string name, id, proto, backend;
    std::string want;  // empty: not found
  };
  // The rows share one store, so their order matters. The empty back end must miss before the
  // "keyring" row fills the cache, and must hit after it.
  const std::vector<Case> cases = {
      {"empty id", "", "imap", "keyring", ""},
      {"empty backend, not cached", "a1", "imap", "", ""},
      {"unknown backend", "a1", "imap", "vault", ""},
      {"file backend, no file", "a1", "imap", "file", ""},
      {"keyring", "a1", "imap", "keyring", "imap-pw"},
      {"smtp falls back to imap", "a1", "smtp", "keyring", "imap-pw"},
      {"cached, any backend", "a1", "imap", "", "imap-pw"},
      {"unknown account", "zz", "smtp", "keyring", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fresh->Get(c.id, c.proto, c.backend);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrSecretNotFound()));
      EXPECT_EQ(got.error().Message(), "secret not found");
      // A missing password is reported as the plain sentinel, with no MailError around it.
      EXPECT_FALSE(model::AsMailError(got.error()));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(StoreTest, CacheAnswersRepeatedReads) {
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "keyring");
  auto fresh = makeStore();
  ASSERT_EQ(*fresh->Get("a1", "imap", "keyring"), "imap-pw");
  // From here a read that reached the keychain would fail, so the next answer can only come from
  // the cache.
  keyring->failGet = true;
  EXPECT_EQ(*fresh->Get("a1", "imap", "keyring"), "imap-pw");
}

TEST_F(StoreTest, KeychainReadFailureIsRetryableKeyringError) {
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "keyring");
  auto fresh = makeStore();
  keyring->failGet = true;
  auto got = fresh->Get("a1", "imap", "keyring");
  ASSERT_FALSE(got);
  // The fake's failure is a plain error, so it gets the keyring code and the message prefix. The
  // next test covers a failure that already is a MailError.
  auto me = model::AsMailError(got.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "keyring");
  EXPECT_TRUE(me->Retryable);
  EXPECT_EQ(me->AccountID, "a1");
  EXPECT_EQ(got.error().Message(), "the system keychain is unavailable: keychain locked");
}

// A keychain failure that already is a MailError is reported as that
// record with the account and retry filled in, on a copy: the failure may
// be held elsewhere.
TEST_F(StoreTest, KeychainFailureRecordIsNotChanged) {
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "keyring");
  auto fresh = makeStore();
  Error held = model::NewError(model::CodeInternal, "the keychain daemon stopped");
  keyring->failGetWith = held;
  auto got = fresh->Get("a1", "imap", "keyring");
  ASSERT_FALSE(got);
  auto me = model::AsMailError(got.error());
  ASSERT_TRUE(me);
  // The code stays "internal" and the message gets no prefix, because Wrap returns the record it
  // finds in the chain.
  EXPECT_EQ(me->Code, "internal");
  EXPECT_TRUE(me->Retryable);
  EXPECT_EQ(me->AccountID, "a1");
  EXPECT_EQ(me->Message, "the keychain daemon stopped");
  EXPECT_FALSE(model::AsMailError(held)->Retryable) << "the held record was changed";
  EXPECT_TRUE(model::AsMailError(held)->AccountID.empty()) << "the held record was changed";
}

TEST_F(StoreTest, FileReadFailureIsInternal) {
  keyring->failSet = true;
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "file");
  // The file is damaged behind the store's back. The first store still has the password cached, so
  // a fresh one is needed to reach the file.
  WriteFile(dir.file("secrets.enc"), "{broken");
  auto fresh = makeStore();
  auto got = fresh->Get("a1", "imap", "file");
  ASSERT_FALSE(got);
  auto me = model::AsMailError(got.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "internal");
  EXPECT_EQ(got.error().Message(),
            "cannot read the local secrets file: secrets: parse " + dir.file("secrets.enc") + ": invalid JSON");
}

TEST_F(StoreTest, DeleteOutcomes) {
  // Nothing stored: no error; the missing keychain entries are no failure.
  EXPECT_TRUE(store->Delete("nobody"));
  EXPECT_TRUE(store->Delete(""));

  // Both back ends hold something: everything goes.
  ASSERT_EQ(*store->Put("a1", "imap", "k-pw"), "keyring");
  // Written past the store, because a Put through it would have used the working keychain and left
  // nothing in the file.
  ASSERT_TRUE(file().Put("a1/smtp", "f-pw"));
  ASSERT_TRUE(store->Delete("a1"));
  EXPECT_FALSE(keyring->Has("a1/imap"));
  EXPECT_FALSE(file().Exists());
  EXPECT_FALSE(store->Get("a1", "imap", "keyring"));

  // Keychain failing, the file held the passwords: a warning, no error.
  keyring->failSet = true;
  ASSERT_EQ(*store->Put("a2", "imap", "pw2"), "file");
  keyring->failDelete = true;
  // A new log keeps the fallback warning of the Put above out of the check below, and the new
  // store is needed to write to it.
  log = std::make_shared<MemoryLogger>();
  store = makeStore();
  ASSERT_TRUE(store->Delete("a2"));
  EXPECT_TRUE(log->Has("account secrets removed from the local secrets file; the system keychain could not be checked"));
  EXPECT_FALSE(fileHolds("a2/imap"));

  // Keychain failing and the file held nothing: a keyring error.
  auto st = store->Delete("a3");
  ASSERT_FALSE(st);
  auto me = model::AsMailError(st.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "keyring");
  EXPECT_EQ(me->AccountID, "a3");
  EXPECT_TRUE(me->Retryable);
}

TEST_F(StoreTest, DeleteWithUnreadableFileReportsFileFailure) {
  ASSERT_TRUE(file().Put("a1/imap", "pw"));
  // This is valid JSON but not an object, so both the lookup and the delete in the file fail. The
  // keychain merely lacks the entries, which is no failure, and the file's error is returned.
  WriteFile(dir.file("secrets.enc"), "[]");
  auto st = store->Delete("a1");
  ASSERT_FALSE(st);
  auto me = model::AsMailError(st.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "internal");
  EXPECT_EQ(st.error().Message(), "cannot update the local secrets file: secrets: parse " + dir.file("secrets.enc") +
                                      ": not a JSON object");
}

TEST_F(StoreTest, MigrateMovesFilePasswordsIntoKeychain) {
  // No passwords at all: "keyring".
  auto none = store->Migrate("nobody");
  EXPECT_EQ(none.Backend, "keyring");
  EXPECT_FALSE(none.Err);
  auto bad = store->Migrate("");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err.Message(), "account id is required");

  keyring->failSet = true;
  ASSERT_EQ(*store->Put("a1", "imap", "imap-pw"), "file");
  ASSERT_EQ(*store->Put("a1", "smtp", "smtp-pw"), "file");

  // Still failing: "file" with a keyring error; the file is untouched.
  std::string before = ReadFile(dir.file("secrets.enc"));
  auto failed = store->Migrate("a1");
  EXPECT_EQ(failed.Backend, "file");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(model::AsMailError(failed.Err)->Code, "keyring");
  EXPECT_EQ(ReadFile(dir.file("secrets.enc")), before);

  keyring->failSet = false;
  // Both entries are copied to the keychain first, then removed from the file, which disappears
  // once it is empty.
  auto ok = store->Migrate("a1");
  EXPECT_EQ(ok.Backend, "keyring");
  EXPECT_FALSE(ok.Err);
  EXPECT_TRUE(keyring->Has("a1/imap"));
  EXPECT_TRUE(keyring->Has("a1/smtp"));
  EXPECT_FALSE(file().Exists());
  auto fresh = makeStore();
  EXPECT_EQ(*fresh->Get("a1", "smtp", "keyring"), "smtp-pw");
}

TEST_F(StoreTest, MigrateOfOversizedPasswordStaysInFile) {
  std::string huge(3000, 'h');
  // Placed directly in the file, since Put would refuse 3000 bytes while the keychain works. There
  // is no IMAP entry, so Migrate skips it and fails on this one.
  ASSERT_TRUE(file().Put("a1/smtp", huge));
  auto res = store->Migrate("a1");
  EXPECT_EQ(res.Backend, "file");
  ASSERT_TRUE(res.Err);
  auto me = model::AsMailError(res.Err);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "invalidInput");
  EXPECT_EQ(me->Field, "smtpPassword");
  EXPECT_TRUE(fileHolds("a1/smtp"));
}

}  // namespace
}  // namespace orvesta::secrets

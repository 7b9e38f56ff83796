/*
 * Checks the secret routines and the migration against an in-memory double of the credential
 * store. The double can be told to fail a given operation, and its raw access reads and writes
 * entries without passing through the routines, so a test can see exactly what was stored or plant
 * a value that store_secret would refuse. A table covers the edges and error texts of single
 * calls; the other tests follow sequences of calls. The migration tests also collect log lines,
 * since migrate_secrets returns nothing and reports failures only there.
 */
#include "core/upload/secrets.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/log.hpp"
#include "tests/support/fake_credential_store.hpp"

namespace zavo::upload {
namespace {

using platform::CredentialError;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;

// Collects log records as "LEVEL target: text". The sink is declared last because members are
// destroyed in reverse order: it goes first, while the mutex and the vector its lambda uses still
// exist.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedSink sink{[this](const log::Record& r) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(r.level)) + " " + r.target + ": " + r.text);
  }};
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(Secrets, TheRoutinesOnTheirEdges) {
  const std::string too_long_secret =
      "Keychain error: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  // The limit applies to the whole account name. "target:" takes 7 bytes, so an id of 506 bytes
  // gives exactly 513 and passes, and one of 507 gives 514 and is refused.
  const std::string too_long_user = "Keychain error: Attribute 'user' is longer than platform limit of 513 chars";
  struct Case {
    std::string name;
    std::function<Result<void>(FakeCredentialStore&)> run;
    std::string error;  // empty: succeeds
  };
  // The id and secret are captured by value because the returned lambda runs later, from the table
  // loop, when these parameters no longer exist.
  auto stores = [](std::string id, std::string secret) {
    return [id, secret](FakeCredentialStore& s) { return store_secret(s, id, secret); };
  };
  // The row with both a blank secret and an empty id expects the secret's message, which fixes the
  // order of the two checks.
  const std::vector<Case> cases = {
      {"spaces around the secret", stores("a", "  s3cret \n"), ""},
      {"a secret of spaces, an empty id", stores("", "   "), "The secret is empty."},
      {"an empty id", stores("", "s"), "Missing upload target id."},
      {"an id of spaces", stores("  ", "s"), "Missing upload target id."},
      {"1280 UTF-16 units", stores("a", std::string(1280, 'x')), ""},
      {"1281 UTF-16 units", stores("a", std::string(1281, 'x')), too_long_secret},
      {"640 characters beyond U+FFFF", stores("a", [] {
         // A character beyond U+FFFF takes two UTF-16 units, or 4 bytes, so 640 of them fill the
         // 2560 bytes exactly.
         std::string s;
         for (int i = 0; i < 640; ++i) s += "\xf0\x9f\x8e\xae";
         return s;
       }()), ""},
      {"641 characters beyond U+FFFF", stores("a", [] {
         std::string s;
         // One character more gives 641 * 4 = 2564 bytes, which is over the limit.
         for (int i = 0; i < 641; ++i) s += "\xf0\x9f\x8e\xae";
         return s;
       }()), too_long_secret},
      {"an id of 506 bytes", stores(std::string(506, 'i'), "s"), ""},
      {"an id of 507 bytes", stores(std::string(507, 'i'), "s"), too_long_user},
      {"read with an empty id", [](FakeCredentialStore& s) -> Result<void> { TRY(read_secret(s, " ")); return {}; },
       "Missing upload target id."},
      {"clear with an empty id", [](FakeCredentialStore& s) { return clear_secret(s, ""); }, "Missing upload target id."},
      {"clear without an entry, twice", [](FakeCredentialStore& s) -> Result<void> {
         // TRY returns the first call's error, so the row passes only if both removals succeed.
         TRY(clear_secret(s, "none"));
         return clear_secret(s, "none");
       }, ""},
      {"no storage access", [](FakeCredentialStore& s) {
         s.fail(Op::Set, CredentialError::no_access("no bus"));
         return store_secret(s, "a", "s");
       }, "Keychain error: Couldn't access platform secure storage: no bus"},
      {"a platform failure on read", [](FakeCredentialStore& s) -> Result<void> {
         s.fail(Op::Get, CredentialError::failure("boom"));
         TRY(read_secret(s, "a"));
         return {};
       }, "Keychain error: Platform secure storage failure: boom"},
      {"a stored value not UTF-8", [](FakeCredentialStore& s) -> Result<void> {
         // Planted raw, so that the read finds an entry but cannot turn its bytes into text. This
         // must come out as an error and not as "none".
         s.put_raw("io.zavo.app", "target:a", "\xff\xfe");
         TRY(read_secret(s, "a"));
         return {};
       }, "Keychain error: Data is not UTF-8 encoded"},
      {"a failing removal", [](FakeCredentialStore& s) {
         s.fail(Op::Remove, CredentialError::failure("gone wrong"));
         return clear_secret(s, "a");
       }, "Keychain error: Platform secure storage failure: gone wrong"},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    auto r = c.run(store);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().fmt();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CoreError::invalid(c.error)) << c.name;
      // The row with undecodable bytes plants an entry itself. In the other failing rows the store
      // started empty and must still be empty, so a refused or failed call has left nothing
      // behind.
      if (c.error != "Keychain error: Data is not UTF-8 encoded") {
        EXPECT_EQ(store.size(), 0u) << c.name;
      }
    }
  }
}

TEST(Secrets, StoredTrimmedUnderTheTrimmedId) {
  FakeCredentialStore store;
  ASSERT_TRUE(store_secret(store, " a ", "  s3cret \n").has_value());
  // Looking at the raw value shows that the trimming happens on the write; read_secret returns
  // what it finds unchanged.
  EXPECT_EQ(store.raw("io.zavo.app", "target:a"), "s3cret");
  EXPECT_EQ(read_secret(store, "a").value(), "s3cret");
  EXPECT_EQ(read_secret(store, "\ta").value(), "s3cret");
  EXPECT_EQ(read_secret(store, "b").value(), std::nullopt);
  ASSERT_TRUE(store_secret(store, "a", "other").has_value());
  EXPECT_EQ(read_secret(store, " a").value(), "other");
  // The writes under " a " and "a" went to one entry, and the read of "b" created none.
  EXPECT_EQ(store.size(), 1u);
  ASSERT_TRUE(clear_secret(store, "a ").has_value());
  EXPECT_EQ(read_secret(store, "a").value(), std::nullopt);
}

// The four ids take four paths: a is copied, b has only spaces in its former entry, c already has
// a current secret, and d has no entry under either service.
TEST(MigrateSecrets, CopiesOnceTrimmedAndKeepsTheOldEntry) {
  FakeCredentialStore store;
  store.put_raw("io.hushreels.desktop", "target:a", "  old-a \n");
  store.put_raw("io.hushreels.desktop", "target:b", "   ");
  store.put_raw("io.hushreels.desktop", "target:c", "old-c");
  store.put_raw("io.zavo.app", "target:c", "current-c");
  LogLines logs;
  migrate_secrets(store, {"a", "b", "c", "d"});
  EXPECT_EQ(store.raw("io.zavo.app", "target:a"), "old-a");
  EXPECT_EQ(store.raw("io.hushreels.desktop", "target:a"), "  old-a \n");
  EXPECT_EQ(store.raw("io.zavo.app", "target:b"), std::nullopt);
  EXPECT_EQ(store.raw("io.zavo.app", "target:c"), "current-c");
  EXPECT_EQ(store.raw("io.zavo.app", "target:d"), std::nullopt);
  EXPECT_EQ(logs.taken(), (std::vector<std::string>{
                              "WARN zavo_lib::secrets: could not migrate secret for b: The secret is empty.",
                              "INFO zavo_lib: migration: copied 1 upload secret(s) from the old keychain entries",
                          }));
  // The next start finds the secret in place: only b's warning again.
  LogLines again;
  migrate_secrets(store, {"a", "b", "c", "d"});
  EXPECT_EQ(again.taken(), (std::vector<std::string>{
                               "WARN zavo_lib::secrets: could not migrate secret for b: The secret is empty.",
                           }));
}

TEST(MigrateSecrets, AFailingReadSkipsSilently) {
  FakeCredentialStore store;
  store.put_raw("io.hushreels.desktop", "target:a", "old");
  // The count of 1 uses the failure up on the first migration's read. The second migration can
  // then read both entries and get as far as the store call.
  store.fail(Op::Get, CredentialError::no_access("locked"), 1);
  LogLines logs;
  migrate_secrets(store, {"a"});
  EXPECT_EQ(store.raw("io.zavo.app", "target:a"), std::nullopt);
  EXPECT_TRUE(logs.taken().empty());
  // Unlike a failed read, a failed write is reported, because by then there was a former secret to
  // carry over.
  store.fail(Op::Set, CredentialError::failure("full"));
  migrate_secrets(store, {"a"});
  EXPECT_EQ(logs.taken(), (std::vector<std::string>{"WARN zavo_lib::secrets: could not migrate secret for a: Keychain "
                                                    "error: Platform secure storage failure: full"}));
}

}  // namespace
}  // namespace zavo::upload

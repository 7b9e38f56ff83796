/*
 * Runs the loading, replacing and moving of the device key against a fake credential store and
 * temporary folders. The tests prepare an entry, a file or a store fault, call the public
 * functions, and then compare the returned key with what the store, the files and their modes, and
 * the log now hold. A second DeviceKeyCache plays the part of a later program start: it is empty,
 * so the key has to come from the store or the file again. Log lines are compared as whole texts
 * in many places, so a changed message in the code needs a change here too.
 */
#include "core/upload/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/base/log.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

using platform::CredentialError;
using test::FakeCredentialStore;
using Op = FakeCredentialStore::Op;

// A text that decode_device_key accepts. The cases below damage it by adding "=" or by keeping
// only 40 of its 43 characters.
constexpr std::string_view kStored = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

// Collects the log records made while it exists, as "LEVEL target: text". `sink` is declared last
// and so destroyed first, while the mutex and the list its callback uses still exist.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedSink sink{[this](const log::Record& r) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(r.level)) + " " + r.target + ": " + r.text);
  }};
  // Gives a copy and does not empty the list, so a test can ask again and see the earlier lines
  // too.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// googletest builds a new fixture for each test, so no test sees another's folder or store.
class DeviceKeyTest : public ::testing::Test {
 protected:
  // Only a path: the folder is not created here. Tests that put a file there make it first; in the
  // others the code under test has to.
  std::filesystem::path data() const { return dir_.path() / "io.zavo.app"; }
  std::filesystem::path file() const { return data() / "device.key"; }
  Result<std::shared_ptr<const DeviceKey>> load(DeviceKeyCache& cache) {
    return load_or_create_device_key(cache, store_, data());
  }
  // No log line may hold the key's stored form or its bytes.
  void expect_no_key_in(const std::vector<std::string>& lines, const std::string& stored) {
    for (const auto& l : lines) EXPECT_EQ(l.find(stored), std::string::npos) << l;
  }

  test::TempDir dir_;
  FakeCredentialStore store_;
};

TEST_F(DeviceKeyTest, FirstStartWithAWorkingStore) {
  LogLines logs;
  DeviceKeyCache cache;
  auto key = load(cache);
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  EXPECT_EQ(store_.raw("io.zavo.app", "device-key"), (*key)->stored_form());
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Exactly one record: a store that merely has no entry yet must not cause a keychain warning.
  EXPECT_EQ(logs.taken(), std::vector<std::string>{"INFO zavo_lib::device_key: new device key stored in the keychain"});
  const int gets = store_.calls(Op::Get);
  auto again = load(cache);
  // Compares the addresses of the two key objects, not their texts: the second call must hand out
  // the very same object.
  EXPECT_EQ(again->get(), key->get());
  // An unchanged count of reads shows that the cache answered without asking the store.
  EXPECT_EQ(store_.calls(Op::Get), gets);
  // A later start reads it.
  DeviceKeyCache later;
  EXPECT_EQ(load(later).value()->stored_form(), (*key)->stored_form());
  expect_no_key_in(logs.taken(), (*key)->stored_form());
}

TEST_F(DeviceKeyTest, WithoutAWorkingStoreTheFileTakesOver) {
  // A fault other than "no entry", so the failed read is logged as well. With the failed set and
  // the final file record this gives the three lines expected below, in that order.
  store_.fail(Op::Get, CredentialError::no_access("no bus"));
  store_.fail(Op::Set, CredentialError::no_access("no bus"));
  LogLines logs;
  DeviceKeyCache cache;
  auto key = load(cache);
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  EXPECT_EQ(test::read_file(file()), (*key)->stored_form());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file of the atomic write must be gone after success.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  const std::string path = file().string();
  EXPECT_EQ(logs.taken(), (std::vector<std::string>{
                              "WARN zavo_lib::device_key: keychain unavailable for the device key: Couldn't access "
                              "platform secure storage: no bus",
                              "WARN zavo_lib::device_key: could not store the device key in the keychain: Couldn't "
                              "access platform secure storage: no bus",
                              "WARN zavo_lib::device_key: no working keychain: the device key is stored in " + path +
                                  " (readable by this user only)",
                          }));
  LogLines later_logs;
  DeviceKeyCache later;
  EXPECT_EQ(load(later).value()->stored_form(), (*key)->stored_form());
  // Only the last record is compared, because the keychain warning may come before it.
  EXPECT_EQ(later_logs.taken().back(), "INFO zavo_lib::device_key: device key read from " + path);
  expect_no_key_in(logs.taken(), (*key)->stored_form());
  expect_no_key_in(later_logs.taken(), (*key)->stored_form());
}

TEST_F(DeviceKeyTest, StoredForms) {
  struct Case {
    std::string name;
    std::optional<std::string> entry;  // raw bytes in the store
    std::optional<std::string> file;   // the file's content
    std::string expect;                // a stored form, or an error's text
  };
  const std::string k(kStored);
  // In "entry before file" the file's text would not decode, so getting k shows that it was not
  // used. The next case is the reverse: the file holds a good key, yet the damaged entry decides
  // the result. White space around a key in the file is accepted, while an added "=" is not.
  const std::vector<Case> cases = {
      {"entry", k, std::nullopt, k},
      {"file with white space", std::nullopt, "\n  " + k + " \r\n", k},
      {"entry before file", k, "AAAA", k},
      {"damaged entry: the file is not consulted", k + "=", k, "The stored device key is damaged."},
      {"truncated entry", k.substr(0, 40), std::nullopt, "The stored device key is damaged."},
      {"damaged file", std::nullopt, k + "==", "The stored device key is damaged."},
      {"file not UTF-8", std::nullopt, "\xff\xfe", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    test::TempDir dir;
    const auto data = dir.path() / "io.zavo.app";
    if (c.entry) store.put_raw("io.zavo.app", "device-key", *c.entry);
    if (c.file) {
      std::filesystem::create_directories(data);
      test::write_file(data / "device.key", *c.file);
    }
    // Each round has a cache of its own, so the second one reads the store and the file again and
    // must reach the same result.
    for (int round = 0; round < 2; ++round) {  // an error is never cached
      DeviceKeyCache cache;
      auto key = load_or_create_device_key(cache, store, data);
      // `expect` holds either the key or an error text; equality with k tells which of the two the
      // case means.
      if (c.expect == k) {
        ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().fmt();
        EXPECT_EQ((*key)->stored_form(), k) << c.name;
      } else {
        ASSERT_FALSE(key.has_value()) << c.name;
        EXPECT_EQ(key.error().fmt(), c.expect) << c.name;
        // This text is refused in read_key_file, before any decoding, which is why its error is of
        // kind Io.
        if (c.name == "file not UTF-8") {
          EXPECT_EQ(key.error().kind(), CoreError::Kind::Io);
        }
      }
    }
    // Nothing replaced what was there; no new key was stored.
    EXPECT_EQ(store.raw("io.zavo.app", "device-key"), c.entry) << c.name;
    EXPECT_EQ(store.calls(Op::Set), 0) << c.name;
  }
}

TEST_F(DeviceKeyTest, AStoreWithoutEntryButAFileUsesTheFile) {
  std::filesystem::create_directories(data());
  test::write_file(file(), std::string(kStored));
  DeviceKeyCache cache;
  EXPECT_EQ(load(cache).value()->stored_form(), kStored);
  // The key found in the file is used from there; the empty store does not receive a copy.
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(DeviceKeyTest, AReadBackThatDiffersAlsoWritesTheFileSilently) {
  // The store accepts the new key but then gives back another text, as a keychain that does not
  // really keep it would.
  store_.read_back("something-else");
  LogLines logs;
  DeviceKeyCache cache;
  auto key = load(cache);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(test::read_file(file()), (*key)->stored_form());
  const auto lines = logs.taken();
  // Neither "could not store" record appears, since set and get both succeeded; the one line is
  // the final record about the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN zavo_lib::device_key: no working keychain")) << lines[0];
}

TEST_F(DeviceKeyTest, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  // Set is not made to fail here: the failed read-back alone sends the key to the file.
  store_.fail(Op::Get, CredentialError::no_access("x"));
  std::filesystem::create_directories(data());
  const auto elsewhere = dir_.path() / "elsewhere";
  test::write_file(elsewhere, "keep");
  // The link lies where the atomic write puts its temporary file. Writing through it would change
  // "elsewhere", which the check for "keep" would show.
  std::filesystem::create_symlink(elsewhere, file().string() + ".tmp");
  DeviceKeyCache cache;
  ASSERT_TRUE(load(cache).has_value());
  EXPECT_EQ(test::read_file(elsewhere), "keep");
  // symlink_status does not follow links, so a link left at "device.key" would not pass as a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
}

TEST_F(DeviceKeyTest, AFailedWriteKeepsNothing) {
  store_.fail(Op::Get, CredentialError::no_access("x"));
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(file());  // a folder where the file goes: the rename fails
  DeviceKeyCache cache;
  auto key = load(cache);
  ASSERT_FALSE(key.has_value());
  // A folder can be opened for reading, but read then gives EISDIR, which read_key_file returns as
  // an Io error.
  EXPECT_EQ(key.error().kind(), CoreError::Kind::Io);
  // The cache is filled only after a successful load, so the next call would start over.
  EXPECT_EQ(cache.key, nullptr);
}

TEST_F(DeviceKeyTest, NoAbsoluteDataFolder) {
  DeviceKeyCache cache;
  // One empty and one relative path; both must be refused.
  for (const std::filesystem::path& bad : {std::filesystem::path(), std::filesystem::path("./.config/io.zavo.app")}) {
    auto key = load_or_create_device_key(cache, store_, bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), CoreError::invalid("No app data directory: unknown path"));
  }
  // The path is checked before the store is opened, so no read may have happened.
  EXPECT_EQ(store_.calls(Op::Get), 0);
}

TEST_F(DeviceKeyTest, EightThreadsGetOneKeyAndOneStoreWrite) {
  DeviceKeyCache cache;
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock.
  std::vector<std::shared_ptr<const DeviceKey>> keys(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { keys[i] = load(cache).value(); });
  for (auto& t : threads) t.join();
  // The first thread to get the lock makes the key while the others wait for it and then take it
  // from the cache, so all eight pointers are equal.
  for (const auto& k : keys) EXPECT_EQ(k.get(), keys[0].get());
  EXPECT_EQ(store_.calls(Op::Set), 1);
}

// A new sign-in sets a damaged key aside (never deleting it), makes a new
// one and says so once; the next call hands out the new key, and so does a
// later start.
TEST(ReplaceDamagedDeviceKey, ADamagedKeyIsKeptAsideAndReplacedOnce) {
  const std::string k(kStored);
  const std::string replaced(kReplacedDamagedKeyText);
  struct Case {
    std::string name;
    std::optional<std::string> entry;         // raw bytes in the store
    std::optional<std::string> file;          // "device.key"
    std::optional<std::string> older_damaged; // a "device.key.damaged" from before
    bool keychain = true;                     // the store takes and gives keys
    bool set_fails = false;                   // the store refuses the new key
    std::string kept_as;                      // the name the damaged text is found under; empty: nothing set aside
    std::string new_key_in;                   // "entry" or "file"
  };
  // In "damaged file beside an older one" the name ".damaged" is taken, so the text goes to
  // ".damaged.1". In the last case the entry is copied aside, the store refuses the new key, the
  // entry is removed and the new key goes into "device.key".
  const std::vector<Case> cases = {
      {"good entry", k, std::nullopt, std::nullopt, true, false, "", "entry"},
      {"good file", std::nullopt, k, std::nullopt, false, false, "", "file"},
      {"damaged file, no keychain", std::nullopt, k + "=", std::nullopt, false, false, "device.key.damaged", "file"},
      {"damaged file, a working keychain", std::nullopt, "short", std::nullopt, true, false, "device.key.damaged",
       "entry"},
      {"damaged file beside an older one", std::nullopt, "short", "older", false, false, "device.key.damaged.1",
       "file"},
      {"damaged entry", k.substr(0, 40), std::nullopt, std::nullopt, true, false, "device.key.damaged", "entry"},
      {"damaged entry the keychain will not replace", k + "==", k, std::nullopt, true, true, "device.key.damaged",
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentialStore store;
    test::TempDir dir;
    const auto data = dir.path() / "io.zavo.app";
    if (c.entry) store.put_raw("io.zavo.app", "device-key", *c.entry);
    if (!c.keychain) store.fail(Op::Get, CredentialError::no_access("no bus"));
    // With `set_fails` alone reading still works, so the damaged entry can be read and copied
    // before the new key is refused.
    if (!c.keychain || c.set_fails) store.fail(Op::Set, CredentialError::no_access("no bus"));
    if (c.file) test::write_file(data / "device.key", *c.file);
    if (c.older_damaged) test::write_file(data / "device.key.damaged", *c.older_damaged);
    LogLines logs;
    DeviceKeyCache cache;
    auto first = load_or_replace_device_key(cache, store, data);
    // A key that decodes is handed out by the first call, with no error and no ".damaged" file,
    // just as in a normal load.
    if (c.kept_as.empty()) {
      ASSERT_TRUE(first.has_value()) << first.error().fmt();
      EXPECT_EQ((*first)->stored_form(), k);
      EXPECT_FALSE(std::filesystem::exists(data / "device.key.damaged"));
      continue;
    }
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), CoreError::invalid(replaced));
    // The damaged text is kept, for this user alone; an older one stays too.
    const std::string damaged = c.entry ? *c.entry : *c.file;
    EXPECT_EQ(test::read_file(data / c.kept_as), damaged);
    struct stat st {};
    ASSERT_EQ(::stat((data / c.kept_as).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.older_damaged) EXPECT_EQ(test::read_file(data / "device.key.damaged"), *c.older_damaged);
    // The next call hands out the new key; a later start finds it.
    auto next = load_or_replace_device_key(cache, store, data);
    ASSERT_TRUE(next.has_value()) << next.error().fmt();
    const std::string fresh = (*next)->stored_form();
    EXPECT_NE(fresh, damaged);
    if (c.new_key_in == "entry") {
      EXPECT_EQ(store.raw("io.zavo.app", "device-key"), fresh);
      // The new key is in the keychain and a damaged file was renamed, so nothing may be left
      // under "device.key".
      EXPECT_FALSE(std::filesystem::exists(data / "device.key"));
    } else {
      EXPECT_EQ(test::read_file(data / "device.key"), fresh);
      // An entry still present would be read before the file at the next start and hide the new
      // key.
      EXPECT_EQ(store.raw("io.zavo.app", "device-key"), std::nullopt);
    }
    DeviceKeyCache later;
    store.fail(Op::Set, CredentialError::no_access("no bus"));  // a later start only reads
    auto reloaded = load_or_create_device_key(later, store, data);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().fmt();
    // A start that made yet another key would give a different text here.
    EXPECT_EQ((*reloaded)->stored_form(), fresh);
    // The records cover all three loads; neither the damaged text nor the new key may appear in
    // any of them.
    for (const auto& line : logs.taken()) {
      EXPECT_EQ(line.find(damaged), std::string::npos) << line;
      EXPECT_EQ(line.find(fresh), std::string::npos) << line;
    }
  }
}

// The program's key without a keyring: the file lies in the data folder,
// private, and nothing is written into the configuration folder.
TEST(ProgramDeviceKey, WithoutAKeyringTheFileIsInTheDataFolderAndNothingInTheConfigurationFolder) {
  test::TempDir dir;
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);  // each test runs as a process of its own
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // Under mask 022 a file or folder made with default modes would be readable by others (0644 and
  // 0755), so the 0600 and 0700 checked below must come from the code itself.
  const mode_t old_mask = ::umask(022);
  FakeCredentialStore store;
  store.fail(Op::Get, CredentialError::no_access("no bus"));
  store.fail(Op::Set, CredentialError::no_access("no bus"));
  auto key = device_key(store);
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  const auto file = dir / "data" / "io.zavo.app" / "device.key";
  EXPECT_EQ(test::read_file(file), (*key)->stored_form());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Not even the folder may have been created.
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  ::umask(old_mask);
}

TEST(MoveDeviceKeyFile, TheConfigurationFoldersKeyMovesUnlessTheDataFolderHasOne) {
  struct Case {
    std::string name;
    std::optional<std::string> in_config, in_data;
    std::optional<std::string> config_after, data_after;
    std::vector<std::string> log;  // with {config} and {data} for the two paths
  };
  // "C" and "D" are no keys, which does not matter: the move never decodes the text. They only
  // show which of the two files ended up where.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"only the data folder", std::nullopt, "D", std::nullopt, "D", {}},
      {"only the configuration folder", "C", std::nullopt, std::nullopt, "C",
       {"INFO zavo_lib::device_key: the device key moved from {config} to {data}"}},
      {"both", "C", "D", "C", "D",
       {"WARN zavo_lib::device_key: a device key is in {data} and in {config}: the one in {data} is used and the "
        "other is left in place"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto config = dir / "config" / "io.zavo.app";
    const auto data = dir / "data" / "io.zavo.app";
    if (c.in_config) {
      std::filesystem::create_directories(config);
      test::write_file(config / "device.key", *c.in_config);
      ::chmod((config / "device.key").c_str(), 0644);  // copied by hand from a dotfile repository
    }
    if (c.in_data) {
      std::filesystem::create_directories(data);
      test::write_file(data / "device.key", *c.in_data);
    }
    LogLines logs;
    move_device_key_file(config, data);
    // Gives none for a missing file, so that it differs from an empty one and compares directly
    // with the optional values of the case.
    auto content = [](const std::filesystem::path& p) -> std::optional<std::string> {
      if (!std::filesystem::exists(p)) return std::nullopt;
      return test::read_file(p);
    };
    EXPECT_EQ(content(config / "device.key"), c.config_after) << c.name;
    EXPECT_EQ(content(data / "device.key"), c.data_after) << c.name;
    std::vector<std::string> expected;
    // `line` is a copy, so the case stays as it is. Each "{config}" or "{data}" is replaced until
    // find sees no more, which works because the paths themselves do not contain these marks.
    for (std::string line : c.log) {
      for (const auto& [slot, path] : {std::pair{std::string("{config}"), (config / "device.key").string()},
                                      std::pair{std::string("{data}"), (data / "device.key").string()}})
        for (std::size_t at; (at = line.find(slot)) != std::string::npos;) line.replace(at, slot.size(), path);
      expected.push_back(line);
    }
    EXPECT_EQ(logs.taken(), expected) << c.name;
    // Only in this case was the file moved. It had mode 0644 before, and the test did not create
    // the data folder, so both modes checked here were set by the move.
    if (c.in_config && !c.in_data) {
      struct stat st {};
      ASSERT_EQ(::stat((data / "device.key").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
  }
}

TEST(DeviceKeyOrLog, LogsTheErrorAndGivesNone) {
  LogLines logs;
  // Built by hand, so the test needs neither a store nor a file.
  Result<std::shared_ptr<const DeviceKey>> damaged = fail(CoreError::invalid("The stored device key is damaged."));
  EXPECT_EQ(device_key_or_log(damaged), nullptr);
  EXPECT_EQ(logs.taken(), std::vector<std::string>{
                              "ERROR zavo_lib::commands: device key unavailable: The stored device key is damaged."});
}

}  // namespace
}  // namespace zavo::upload

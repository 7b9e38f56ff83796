/*
 * Finds this installation's key or makes one, and stores it where a later start looks for it.
 * load_cached holds the cache's lock and calls load_or_create, which asks the credential store
 * first, then the key file, and only then creates a key. A stored text that does not decode is
 * either returned as an error or first kept under another name and then replaced, depending on the
 * Damaged value the public functions pass down. move_device_key_file works on the files alone,
 * without the lock or the cache, so it has to run before the first load.
 */
#include "core/upload/device_key.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/log.hpp"
#include "core/base/private_folder.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/folders.hpp"

namespace zavo::upload {

namespace {

constexpr std::string_view kTarget = "zavo_lib::device_key";

// Call this right after the failed system call: another call in between may change errno.
CoreError errno_error() { return CoreError::from_errno(errno); }

// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_error());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const CoreError e = errno_error();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text and not per chunk: a character of several bytes may be split where
  // one 4096-byte read ends and the next begins.
  if (!is_valid_utf8(text))
    return fail(CoreError::io(IoError::make(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  return std::optional<std::string>(std::move(text));
}

// Written for this user alone with write_atomic, into a folder made
// private (0700) first.
Result<void> write_key_file(const std::filesystem::path& path, std::string_view text) {
  TRY(make_private_folder(path.parent_path()));
  return write_atomic(path, text, 0600);
}

// The first free one of "{file}.damaged", "{file}.damaged.1" … ".99" taken
// by `take` (which fails with EEXIST while the name is in use): nothing
// kept aside is ever replaced.
template <class Take>
Result<std::filesystem::path> first_free_damaged_name(const std::filesystem::path& file, Take take) {
  // Tries 100 names: n = 0 gives ".damaged", n = 1 gives ".damaged.1" and n = 99 gives
  // ".damaged.99". When all are in use the caller gets EEXIST and the damaged key stays where it
  // is.
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path name = file.string() + (n == 0 ? std::string(".damaged") : ".damaged." + std::to_string(n));
    if (take(name)) return name;
    // errno still comes from `take` here, so nothing that may change it can go between the two
    // lines.
    if (errno != EEXIST) return fail(errno_error());
  }
  return fail(CoreError::from_errno(EEXIST));
}

// The damaged "device.key" renamed aside, for this user alone.
Result<std::filesystem::path> set_file_aside(const std::filesystem::path& file) {
  const auto kept = TRY(first_free_damaged_name(file, [&](const std::filesystem::path& name) {
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file that
    // appears meanwhile is not overwritten.
    return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
  }));
  (void)::chmod(kept.c_str(), 0600);
  return kept;
}

// The damaged text of the keychain entry copied into a file of its own
// beside "device.key", for this user alone, before the entry is replaced.
Result<std::filesystem::path> keep_entry_text(const std::filesystem::path& file, std::string_view text) {
  TRY(make_private_folder(file.parent_path()));
  int fd = -1;
  const auto kept = TRY(first_free_damaged_name(file, [&](const std::filesystem::path& name) {
    // O_EXCL fails with EEXIST for a name in use, even one that is a symbolic link, and open then
    // gives -1; so only the successful attempt leaves a descriptor to close.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  }));
  // A lambda run at once, so that a failed write or fsync still reaches the close below.
  auto written = [&]() -> Result<void> {
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Nothing written for a non-empty rest counts as ENOSPC; otherwise the loop could run
      // forever.
      if (n <= 0) return fail(n < 0 ? errno_error() : CoreError::from_errno(ENOSPC));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The caller replaces or removes the keychain entry next, so this copy has to be on disk
    // before that.
    if (::fsync(fd) != 0) return fail(errno_error());
    return {};
  }();
  // A failed close is reported only when the writing went well; otherwise the earlier error is the
  // one returned.
  if (::close(fd) != 0 && written) return fail(errno_error());
  TRY(written);
  return kept;
}

enum class Damaged { Report, SetAside };

// `set_aside` becomes true only once the damaged text is kept under its new name; load_cached uses
// it to tell a replaced key from a first one.
Result<std::shared_ptr<const DeviceKey>> load_or_create(platform::CredentialStore& store,
                                                        const std::filesystem::path& data_dir, Damaged damaged,
                                                        bool& set_aside) {
  if (data_dir.empty() || !data_dir.is_absolute()) return fail(CoreError::invalid("No app data directory: unknown path"));
  const std::filesystem::path file = data_dir / kDeviceKeyFile;

  std::optional<platform::CredentialEntry> entry;
  bool entry_damaged = false;
  if (auto opened = platform::CredentialEntry::open(store, std::string(kSecretService), std::string(kDeviceKeyAccount))) {
    entry = std::move(*opened);
    auto text = entry->get();
    if (text) {
      auto key = decode_device_key(*text);
      // With Report a damaged entry ends the load with the decoding error: the file is not tried
      // and nothing is changed.
      if (key || damaged == Damaged::Report) return key;
      const std::filesystem::path kept = TRY(keep_entry_text(file, *text));
      log::warn(kTarget, "the damaged device key of the keychain was kept in {}; a new key takes its place", kept.string());
      entry_damaged = set_aside = true;
    } else if (text.error().fault != platform::CredentialFault::NoEntry) {
      // NoEntry is the usual state before a first key and is not logged. After another fault
      // `entry` is still set, so a new key is offered to the keychain below even though reading
      // failed.
      log::warn(kTarget, "keychain unavailable for the device key: {}", text.error().text);
    }
  } else {
    log::warn(kTarget, "keychain unavailable for the device key: {}", opened.error().text);
  }

  // A damaged entry leads straight to a new key; "device.key" is read only when the keychain gave
  // no text.
  if (!entry_damaged) {
    if (auto text = TRY(read_key_file(file))) {
      log::info(kTarget, "device key read from {}", file.string());
      auto key = decode_device_key(*text);
      // A good key from the file is returned as it is and not copied into the keychain.
      if (key || damaged == Damaged::Report) return key;
      const std::filesystem::path kept = TRY(set_file_aside(file));
      log::warn(kTarget, "the damaged device key {} was kept as {}; a new key takes its place", file.string(),
                kept.string());
      set_aside = true;
    }
  }

  auto key = new_device_key();
  const std::string stored = key->stored_form();
  if (entry) {
    auto set = entry->set(stored);
    if (set) {
      // A successful set is not enough: the key counts as stored only when the same text comes
      // back. A different text falls through to the file without a record of its own.
      auto back = entry->get();
      if (back && *back == stored) {
        log::info(kTarget, "new device key stored in the keychain");
        return key;
      }
      if (!back) log::warn(kTarget, "could not store the device key in the keychain: {}", back.error().text);
    } else {
      log::warn(kTarget, "could not store the device key in the keychain: {}", set.error().text);
    }
  }
  // The entry comes first at every start: one that still holds the damaged
  // text (kept in its file above) goes, so that the file's new key is used.
  if (entry_damaged)
    if (auto removed = entry->remove(); !removed)
      return fail(CoreError::invalid(fmt::format("Keychain error: {}", removed.error().text)));
  // Reached when the keychain could not be opened, refused the key or did not give it back. A
  // failed removal above returns first, so the file never gets a new key that a later start would
  // miss because of the damaged entry.
  TRY(write_key_file(file, stored));
  log::warn(kTarget, "no working keychain: the device key is stored in {} (readable by this user only)", file.string());
  return key;
}

Result<std::shared_ptr<const DeviceKey>> load_cached(DeviceKeyCache& cache, platform::CredentialStore& store,
                                                     const std::filesystem::path& data_dir, Damaged damaged) {
  std::lock_guard lock(cache.mutex);
  if (cache.key) return cache.key;
  bool set_aside = false;
  auto key = TRY(load_or_create(store, data_dir, damaged, set_aside));
  // Cached before the error is returned: the call that replaced a key fails, and the next one
  // finds the new key here instead of making another.
  cache.key = key;
  if (set_aside) return fail(CoreError::invalid(std::string(kReplacedDamagedKeyText)));
  return key;
}

}  // namespace

DeviceKeyCache& process_device_key_cache() {
  static DeviceKeyCache cache;
  return cache;
}

Result<std::shared_ptr<const DeviceKey>> load_or_create_device_key(DeviceKeyCache& cache,
                                                                   platform::CredentialStore& store,
                                                                   const std::filesystem::path& data_dir) {
  return load_cached(cache, store, data_dir, Damaged::Report);
}

Result<std::shared_ptr<const DeviceKey>> load_or_replace_device_key(DeviceKeyCache& cache,
                                                                    platform::CredentialStore& store,
                                                                    const std::filesystem::path& data_dir) {
  return load_cached(cache, store, data_dir, Damaged::SetAside);
}

Result<std::shared_ptr<const DeviceKey>> device_key(platform::CredentialStore& store) {
  return load_or_create_device_key(process_device_key_cache(), store, platform::local_dir());
}

Result<std::shared_ptr<const DeviceKey>> device_key_for_sign_in(platform::CredentialStore& store) {
  return load_or_replace_device_key(process_device_key_cache(), store, platform::local_dir());
}

void move_device_key_file(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir) {
  const std::filesystem::path from = config_dir / kDeviceKeyFile;
  const std::filesystem::path to = data_dir / kDeviceKeyFile;
  struct stat st {};
  // lstat also finds a link whose target is gone. Any failure here, not only a missing file, ends
  // the move without a record.
  if (::lstat(from.c_str(), &st) != 0) return;
  if (::lstat(to.c_str(), &st) == 0) {
    log::warn(kTarget, "a device key is in {} and in {}: the one in {} is used and the other is left in place",
              to.string(), from.string(), to.string());
    return;
  }
  auto moved = [&]() -> Result<void> {
    TRY(make_private_folder(data_dir));
    // The lstat above may be out of date by now; with RENAME_NOREPLACE a key that has appeared in
    // the data folder since then makes the move fail with EEXIST instead of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EXDEV) return fail(errno_error());
      // Another file system: a copy for this user alone, then the original goes.
      const auto text = TRY(read_key_file(from));
      // A failed copy leaves through TRY before the unlink, so the original is still there.
      if (text) TRY(write_key_file(to, *text));
      if (::unlink(from.c_str()) != 0) return fail(errno_error());
    }
    // A rename keeps the file's old mode, for example 0644, so it is narrowed here.
    if (::chmod(to.c_str(), 0600) != 0) return fail(errno_error());
    return {};
  }();
  if (moved)
    log::info(kTarget, "the device key moved from {} to {}", from.string(), to.string());
  else
    log::warn(kTarget, "could not move the device key from {} to {}: {}", from.string(), to.string(), moved.error().fmt());
}

std::shared_ptr<const DeviceKey> device_key_or_log(const Result<std::shared_ptr<const DeviceKey>>& key) {
  if (key) return *key;
  log::error("zavo_lib::commands", "device key unavailable: {}", key.error().fmt());
  return nullptr;
}

}  // namespace zavo::upload

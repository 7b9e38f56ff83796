/*
 * Makes and checks ULIDs, 26 base-32 characters that hold a 48-bit time in milliseconds and 80
 * random bits. new_ulid takes the time and ten random bytes, and ulid_at packs them with the time
 * on top. Texts from different milliseconds therefore sort by time, while the order within one
 * millisecond is random.
 */
#include "core/base/ulid.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace zavo {

namespace {

// The characters ascend in ASCII, which the sorting relies on. is_crockford_digit must leave out
// the same four letters.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_crockford_digit(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

// Reads from /dev/urandom; false when it cannot deliver every byte.
bool read_urandom(std::span<std::uint8_t> bytes) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace

// Each source is asked only for what getrandom left open. A partial read_urandom is not counted,
// so the last loop starts again at `done`.
void fill_system_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) return;
  if (read_urandom(bytes.subspan(done))) return;
  // Neither source answered (a sandbox without /dev): the C++ library's own
  // non-deterministic source is the last resort.
  std::random_device device;
  for (std::size_t i = done; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(device());
}

std::string ulid_at(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& randomness) {
  // The mask drops higher time bits, so that 48 + 80 bits fill the 128 exactly.
  unsigned __int128 value = unix_ms & ((std::uint64_t{1} << 48) - 1);
  for (std::uint8_t b : randomness) value = (value << 8) | b;
  std::string text(26, '0');
  // Digits come from the low end. 26 of them could hold 130 bits, so the first carries only the
  // top 3 and is at most '7'.
  for (int i = 25; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return text;
}

std::string new_ulid() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::array<std::uint8_t, 10> randomness{};
  fill_system_random(randomness);
  // A clock set before 1970 counts as 0; a negative number cast to unsigned would become a huge
  // time.
  return ulid_at(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, randomness);
}

// Checks the form alone: lower case passes too, and the empty text fails by its length.
bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    if (!is_crockford_digit(c)) return false;
  }
  return true;
}

}  // namespace zavo

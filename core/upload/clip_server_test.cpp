/*
 * Checks device keys and signed requests against fixed vectors, then against a local server
 * double. The first tests work on bytes alone: known seeds must give known public keys and
 * signatures, and stored text must round-trip or be refused. The later ones build requests through
 * a client with a fixed clock, so the expected signature can be recomputed and compared exactly,
 * and finally send them to the double, which records what arrived and whether the signature held.
 */
#include "core/upload/clip_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/byte_text.hpp"
#include "tests/support/download_double.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;

std::string unhex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time, so "7f" gives the byte 127. A leftover single digit at the end is
  // ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}
std::string hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned on purpose: as a signed char, 0xC3 would be negative and would
  // not print as "c3".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
DeviceKey::Seed seed_of(std::string_view hex_text) {
  DeviceKey::Seed seed{};
  const std::string bytes = unhex(hex_text);
  // Nothing checks the length here, so `hex_text` may hold at most 64 digits. Shorter text leaves
  // zeros at the end of the seed.
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(seed.data()));
  return seed;
}

// The same key as the base64url text used further down: its first bytes 9d 61 b1 split into 6-bit
// groups 39, 22, 6, 49, which are "nWGx".
constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// A fixed clock at a Unix time.
class AtClock final : public Clock {
 public:
  explicit AtClock(std::int64_t seconds) : t_(std::chrono::seconds(seconds)) {}
  SystemTime now_system() const override { return t_; }
  // Signing reads system time alone, so a constant is enough for these tests.
  MonotonicTime now_monotonic() const override { return {}; }
  SystemTime t_;
};

// The first case signs an empty message and the second the single byte 0x72. Exact comparison
// works because Ed25519 signatures are deterministic.
TEST(DeviceKey, Rfc8032Tests1And2) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  const std::vector<Case> cases = {
      {kSeed1, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const DeviceKey key(seed_of(c.seed));
    EXPECT_EQ(hex(key.public_key()), c.public_key);
    EXPECT_EQ(hex(key.sign(unhex(c.message))), c.signature);
  }
}

TEST(DeviceKey, StoredFormAndTheSignatureOfGetMe) {
  const DeviceKey key(seed_of(kSeed1));
  EXPECT_EQ(key.stored_form(), "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  // The method is given in lower case to show that it is upper-cased before signing. With no body,
  // the last line is the SHA-256 of zero bytes.
  const std::string canonical = canonical_string("get", "/v1/me", "1700000000", "");
  EXPECT_EQ(canonical,
            "ZAVO-SIG-V1\nGET\n/v1/me\n1700000000\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base64url_encode(key.sign(canonical)),
            "ooiHhZjJnKMf9zOz5HbK1vciQX4KQgt8gGY6yVzbJzSXSox_tFJtQEqbqMmDn3204MgWaCFvYnCNiqLDhGxwBA");
}

TEST(DecodeDeviceKey, TrimsAndRefusesEveryOtherForm) {
  const std::string good = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
  // 43 characters carry 258 bits for 256 bits of key, so the last character has two spare bits
  // that must be zero: "A" is fine, "B" sets one. Adding "A" makes 44 characters, which decode to
  // 33 bytes and fail on length. "+" and "/" belong to the standard base64 alphabet, not the URL
  // one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {good + "\n", true},
      {"  " + good + " \r\n", true},
      {good + "=", false},
      {good.substr(0, 42), false},
      {good + "A", false},
      {"+" + good.substr(1), false},
      {"/" + good.substr(1), false},
      {good.substr(0, 42) + "B", false},  // unused low bits not zero
      {"", false},
      {"AAAA", false},  // three bytes
  };
  for (const auto& [text, ok] : cases) {
    auto key = decode_device_key(text);
    if (ok) {
      ASSERT_TRUE(key.has_value()) << text;
      // The round trip gives the text without the surrounding blanks, so a key read from a file
      // with a final line feed is stored again in its clean form.
      EXPECT_EQ((*key)->stored_form(), good);
    } else {
      ASSERT_FALSE(key.has_value()) << text;
      EXPECT_EQ(key.error(), CoreError::invalid("The stored device key is damaged.")) << text;
    }
  }
}

TEST(ClipServerClient, ChecksTheAddressFirstThenTheKey) {
  EXPECT_EQ(ClipServerClient::create("a", "A", "https://host", "   ").error(),
            CoreError::invalid("Add a Zavo key for this Zavo server."));
  // Address and key are both bad here, and the address error must win.
  auto both = ClipServerClient::create("a", "A", "https://host/?", " ");
  EXPECT_EQ(both.error(), CoreError::invalid("The URL must use http or https, include a host, and have no "
                                             "credentials, query or fragment."));
  auto ok = ClipServerClient::create("a", "A", " https://host/api/ ", " key ");
  ASSERT_TRUE(ok.has_value());
  // Blanks around the address are dropped, but its final slash stays; joining it with a path is
  // left to the building of the request.
  EXPECT_EQ(ok->base_url(), "https://host/api/");
  EXPECT_EQ(ok->poll_interval(), std::chrono::seconds(2));
  EXPECT_EQ(ok->processing_deadline(), std::chrono::seconds(300));
}

TEST(ClipServerClient, BuildsSignedRequests) {
  // Declared before the client, which keeps a pointer to it.
  const AtClock clock(1700000000);
  auto client = ClipServerClient::create("a", "A", " https://host/api/ ", " key ", clock).value();
  auto unsigned_request = client.request("GET", "/v1/me").value();
  // The slash that ends the base and the one that begins the path are merged into one.
  EXPECT_EQ(unsigned_request.url.serialize(), "https://host/api/v1/me");
  EXPECT_EQ(*unsigned_request.header("Authorization"), "Bearer key");
  for (const char* h : {"x-zavo-device", "x-zavo-timestamp", "x-zavo-signature"}) EXPECT_EQ(unsigned_request.header(h), nullptr);

  auto key = decode_device_key("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A").value();
  client.attach_device_key(key);
  auto me = client.request("GET", "/v1/me").value();
  // The base path "/api" is part of what gets signed, since the server sees it in the request
  // line.
  EXPECT_EQ(me.url.path_and_query(), "/api/v1/me");
  EXPECT_EQ(*me.header("x-zavo-timestamp"), "1700000000");
  EXPECT_EQ(*me.header("x-zavo-device"), base64url_encode(key->public_key()));
  // The signature is computed again from its parts, so a change to the path, the time or the body
  // text breaks this line.
  EXPECT_EQ(*me.header("x-zavo-signature"),
            base64url_encode(key->sign(canonical_string("GET", "/api/v1/me", "1700000000", ""))));
  EXPECT_EQ(me.header("Content-Type"), nullptr);

  // "b" is given first and "a" is expected first: the signature covers the serialized bytes, so
  // the key order must be settled before signing.
  auto post = client.request("POST", "/v1/clips", nlohmann::json{{"b", 1}, {"a", "x y"}}).value();
  EXPECT_EQ(std::get<std::string>(post.body), R"({"a":"x y","b":1})");
  EXPECT_EQ(*post.header("Content-Type"), "application/json");
  EXPECT_EQ(*post.header("x-zavo-signature"),
            base64url_encode(key->sign(canonical_string("POST", "/api/v1/clips", "1700000000", R"({"a":"x y","b":1})"))));

  // A clock before 1970 signs with 0.
  const AtClock early(-5);
  auto old = ClipServerClient::create("a", "A", "https://host", "k", early).value();
  // The key has to be attached, as an unsigned request would have no timestamp header to look at.
  old.attach_device_key(key);
  EXPECT_EQ(*old.request("GET", "/v1/me").value().header("x-zavo-timestamp"), "0");
}

TEST(ClipServerClient, AKeyThatCannotStandInAHeaderReachesNoSocket) {
  DownloadDouble server;
  server.clip_server("ab");
  server.answer("/v1/me", {.status = 200, .body = "{}"});
  // `create` accepts this key because it is not blank. The line break, which would start a header
  // of its own, is caught when a request is built.
  auto client = ClipServerClient::create("a", "A", server.url(""), "a\r\nX-Evil: b").value();
  auto request = client.request("GET", "/v1/me");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), CoreError::http("The Zavo key holds characters that cannot be sent."));
  // Bytes above ASCII, here an e with an acute accent in UTF-8, are refused in the same way.
  auto high = ClipServerClient::create("a", "A", server.url(""), "cl\xc3\xa9").value();
  EXPECT_EQ(high.request("GET", "/v1/me").error(), CoreError::http("The Zavo key holds characters that cannot be sent."));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClipServerClient, TheDoubleVerifiesEveryRequest) {
  DownloadDouble server;
  server.clip_server("secret-key");
  server.answer("GET /api/v1/me", {.status = 200, .body = R"({"data":{}})"});
  server.answer("POST /api/v1/clips/x/complete", {.status = 200, .body = "{}"});
  server.answer("POST /api/v1/clips", {.status = 201, .body = "{}"});
  // Blanks around the base and the key check that the trimmed values are the ones used on the
  // wire.
  const std::string base = " " + server.url("/api/") + " ";
  auto client = ClipServerClient::create("a", "A", base, " secret-key ").value();
  client.attach_device_key(new_device_key());

  auto me = client.send(client.request("GET", "/v1/me").value());
  ASSERT_TRUE(me.has_value()) << me.error().fmt();
  EXPECT_EQ(me->status, 200);
  auto complete = client.send(client.request("POST", "/v1/clips/x/complete").value());
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->status, 200);
  // A non-ASCII title shows that hash and body use the same UTF-8 bytes.
  auto made = client.send(client.request("POST", "/v1/clips", nlohmann::json{{"title", "Clip é"}}).value());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->status, 201);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].raw.starts_with("GET /api/v1/me HTTP/1.1\r\n")) << requests[0].raw;
  for (const auto& r : requests) {
    EXPECT_TRUE(r.signed_request);
    EXPECT_TRUE(r.signature_ok) << r.raw;
  }
  // A POST without a body must not announce JSON, and its signature is made over empty text.
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, R"({"title":"Clip é"})");

  // A key other than the device's signs wrongly: the server refuses it.
  auto other = client.request("GET", "/v1/me").value();
  auto foreign = new_device_key();
  // The header is swapped after signing, so it now names a public key that does not match the
  // signature.
  other.set_header("x-zavo-device", base64url_encode(foreign->public_key()));
  auto refused = client.send(other);
  // The 401 arrives as a normal answer from `send`; `check_response` then turns it into an error
  // of kind Device.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  auto judged = check_response(*refused);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().kind(), CoreError::Kind::Device);

  // The wrong Bearer key.
  auto stranger = ClipServerClient::create("a", "A", base, "other").value();
  // This client has no device key attached, so its request carries the wrong Bearer key and no
  // signature.
  auto unauthorised = stranger.send(stranger.request("GET", "/v1/me").value());
  EXPECT_EQ(unauthorised->status, 401);
}

}  // namespace
}  // namespace zavo::upload

// The signatures the clip-server double records, checked by the openssl tool.
#include <gtest/gtest.h>

#include "core/base/byte_text.hpp"
#include "core/base/process.hpp"
#include "core/upload/clip_server.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

TEST(Signature, OpensslVerifiesARecordedRequest) {
  test::DownloadDouble server;
  server.clip_server("k");
  server.answer("POST /v1/clips", {.status = 200, .body = "{}"});
  auto client = ClipServerClient::create("a", "A", server.url(""), "k").value();
  auto key = new_device_key();
  client.attach_device_key(key);
  ASSERT_TRUE(client.send(client.request("POST", "/v1/clips", nlohmann::json{{"title", "t"}}).value()).has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  const auto r = server.requests()[0];
  ASSERT_TRUE(r.signature_ok);

  test::TempDir dir;
  // The public key as SubjectPublicKeyInfo (RFC 8410): a fixed 12-byte prefix.
  const std::string spki = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                           *base64url_decode(r.header("x-zavo-device"));
  test::write_file(dir / "pub.pem", "-----BEGIN PUBLIC KEY-----\n" + base64_encode(spki) + "\n-----END PUBLIC KEY-----\n");
  test::write_file(dir / "sig", *base64url_decode(r.header("x-zavo-signature")));
  test::write_file(dir / "msg", canonical_string(r.method, r.path, r.header("x-zavo-timestamp"), r.body));
  auto verify = [&](const std::string& message_file) {
    ChildCommand c{.program = "openssl",
                   .args = {"pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin", "-in",
                            (dir / message_file).string(), "-sigfile", (dir / "sig").string()}};
    return command_output(c, std::chrono::seconds(30));
  };
  auto ok = verify("msg");
  ASSERT_TRUE(ok.has_value()) << ok.error().fmt();
  test::write_file(dir / "other", canonical_string(r.method, r.path, "1", r.body));
  EXPECT_FALSE(verify("other").has_value());
}

}  // namespace
}  // namespace zavo::upload

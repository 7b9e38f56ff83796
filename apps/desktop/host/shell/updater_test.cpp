/*
 * Makes throwaway Ed25519 keys, signs package contents in minisign's text layout and runs the
 * results through the signature check, the updater and the page's bridge commands. The updater
 * tests serve a temporary folder over a local asset server: offer() writes the JSON reply under
 * the name the endpoint template expands to, check() reads it, and the download then fetches the
 * package from the same server. Each offer overwrites the one before, so it has to come before the
 * check that is meant to see it.
 */
#include "apps/desktop/host/shell/updater.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <array>

#include "apps/desktop/host/shell/bridge.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "core/platform/asset_server.hpp"

#include <future>
#include "tests/support/temp_dir.hpp"

namespace zavo::shell {
namespace {

namespace fs = std::filesystem;

// Standard Base64 with padding, the variant used for both the key and the signature lines.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL that sodium writes. Three input bytes give a buffer
  // of 5, cut here to the 4 characters of text.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key made for the test.
struct Key {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string id;

  // The id must be 8 bytes, because the key and signature lines place it at a fixed offset without
  // a length. The key pair is random, so two Keys with the same id still hold different keys.
  // sodium_init returns 1 when it has run already, hence the check for 0 or more.
  explicit Key(std::string key_id) : id(std::move(key_id)) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // The build setting: the public-key file as Base64.
  std::string pubkey() const {
    // The key line packs 2 bytes of algorithm, 8 of id and 32 of key, 42 bytes in all. The whole
    // two-line file is then encoded once more, so a reader has to decode Base64 twice to reach the
    // key.
    const std::string line = b64("Ed" + id + std::string(pk.begin(), pk.end()));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  // The signature stands apart from the message and has a fixed length of 64 bytes, so the length
  // output is passed as null.
  std::string sign_raw(const std::string& message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }
  // Builds the four lines of a signature file. With `prehashed` the 64-byte BLAKE2b digest of the
  // content is signed and tagged "ED"; otherwise the content itself is signed and tagged "Ed". Tag
  // and signed bytes have to match, since the tag tells the verifier which of the two to check.
  std::string signature(const std::string& content, bool prehashed = true,
                        const std::string& comment = "timestamp:1700000000\tfile:zavo.AppImage") const {
    std::string signed_part = content;
    if (prehashed) {
      std::string digest(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                         reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr, 0);
      signed_part = digest;
    }
    const std::string sig = sign_raw(signed_part);
    // The second signature covers the first signature plus the trusted comment, which ties the
    // comment to this package. Editing the comment leaves the package signature valid and breaks
    // only this one.
    const std::string global = sign_raw(sig + comment);
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  }
};

class MinisignTest : public ::testing::Test {
 protected:
  // Rewrites the package for each test, as a test may change the file on disk.
  void SetUp() override { test::write_file(file, content); }
  test::TempDir tmp;
  // Built from `tmp`, so it has to be declared after it.
  fs::path file = tmp / "package";
  std::string content = "the update package";
  Key key{"ABCDEFGH"};
};

TEST_F(MinisignTest, AcceptsOnlyAPackageSignedWithTheBuildsKey) {
  EXPECT_TRUE(verify_minisign(file, key.signature(content), key.pubkey()));
  EXPECT_TRUE(verify_minisign(file, key.signature(content, false), key.pubkey()));

  // With a matching id, a comparison of ids cannot reject this key; only the Ed25519 check can.
  Key other("ABCDEFGH");  // same key id, another key
  Key other_id("12345678");
  std::string sig = key.signature(content);
  std::string bad_comment = sig;
  // The replaced text is 20 characters long, as is its replacement, so just one digit of the
  // comment differs.
  bad_comment.replace(bad_comment.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  struct Case {
    const char* what;
    std::string signature;
    std::string pubkey;
  };
  // Each row spoils one thing and leaves the rest valid, so a row that passes points at the check
  // that did not hold.
  const Case cases[] = {
      {"another key", other.signature(content), key.pubkey()},
      {"another key id", other_id.signature(content), key.pubkey()},
      {"another file's signature", key.signature("something else"), key.pubkey()},
      {"a changed trusted comment", bad_comment, key.pubkey()},
      {"no signature", "", key.pubkey()},
      {"garbage", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", key.pubkey()},
      {"a key that is not Base64", sig, "!!!"},
      {"an empty key", sig, ""},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(file, c.signature, c.pubkey);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid) << c.what;
    }
  }
  // One byte more on disk, with a signature that was good for the old content, shows that the file
  // itself is read and checked.
  test::write_file(file, content + "x");
  EXPECT_FALSE(verify_minisign(file, sig, key.pubkey()));
}

// Compared as text, "0.3.10" would sort before "0.3.9". The rows also cover equal versions, which
// are not newer, and "0.4", which has fewer parts than the version it is compared with.
TEST(Version, NewerByNumberNotByText) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.3.8", "0.3.7", true},     {"0.3.10", "0.3.9", true},   {"1.0.0", "0.99.99", true},
      {"0.3.7", "0.3.7", false},    {"0.3.6", "0.3.7", false},   {"0.3.7", "0.3.7-beta.1", true},
      {"0.3.7-beta.1", "0.3.7", false}, {"0.3.7-beta.2", "0.3.7-beta.1", true}, {"0.4", "0.3.7", true},
  };
  for (auto [a, b, newer] : cases) EXPECT_EQ(version_is_newer(a, b), newer) << a << " vs " << b;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host / "v1");
    ASSERT_TRUE(scope->allow(host));
    auto s = platform::AssetServer::start(scope);
    // Stops the test before a failed result is dereferenced on the next line.
    ASSERT_TRUE(s);
    server = std::move(*s);
    test::write_file(host / "package.bin", package);
  }
  // The placeholders in double braces are left for the updater to fill in; the result must name
  // the file that offer() writes.
  std::string endpoint() const {
    return server->url_for(host / "v1") + "/{{target}}-{{arch}}-{{current_version}}.json";
  }
  // The file name holds the running version, 0.3.7, while `version` goes into the reply. An
  // Updater made with another current version would ask for another file and get a 404.
  void offer(const std::string& version, const std::string& signature) {
    nlohmann::json reply = {{"version", version},     {"notes", "Faster saves."},
                            {"pub_date", "2026-12-01T10:00:00Z"}, {"url", server->url_for(host / "package.bin")},
                            {"signature", signature}};
    test::write_file(host / "v1" / (std::string(update_target()) + "-" + std::string(update_arch()) + "-0.3.7.json"),
                     reply.dump());
  }

  // Members are built in this order and destroyed in reverse: the paths need `tmp`, and the server
  // stops before the folder it serves is removed.
  test::TempDir tmp;
  fs::path host = fs::canonical(tmp.path()) / "host";
  fs::path downloads = fs::canonical(tmp.path()) / "downloads";
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  std::unique_ptr<platform::AssetServer> server;
  std::string package = std::string(200000, 'p');
  Key key{"KEYID123"};
};

TEST_F(UpdaterTest, OffersANewerVersionAndNothingOtherwise) {
  Updater updater({endpoint(), key.pubkey()}, "0.3.7");
  auto missing = updater.check();  // the endpoint has nothing at that path
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "The update server answered HTTP 404.");

  // Offering the running version gives a successful result that holds no update, unlike the 404
  // above, which is an error.
  offer("0.3.7", key.signature(package));
  auto same = updater.check();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  offer("0.4.0", b64(key.signature(package)));  // signature files travel as Base64 too
  auto newer = updater.check();
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->has_value());
  // Comparing the whole object also proves that the URL and the signature do not reach the page.
  EXPECT_EQ((*newer)->to_page_json(), (nlohmann::json{{"version", "0.4.0"},
                                                      {"currentVersion", "0.3.7"},
                                                      {"date", "2026-12-01T10:00:00Z"},
                                                      {"body", "Faster saves."}}));
  auto file = updater.download_and_verify(**newer, downloads);
  ASSERT_TRUE(file) << file.error().fmt();
  EXPECT_EQ(test::read_file(*file), package);

  // No endpoint is a failed result, not an empty one.
  EXPECT_FALSE(Updater({"", key.pubkey()}, "0.3.7").check());
}

TEST_F(UpdaterTest, RefusesAnUnsignedOrWronglySignedDownloadAndKeepsNoFile) {
  Updater updater({endpoint(), key.pubkey()}, "0.3.7");
  Key stranger("KEYID123");
  // Both bad signatures get through check(), which only reports the offer; the refusal comes at
  // the download.
  for (const std::string& signature : {stranger.signature(package), std::string()}) {
    offer("0.4.0", signature);
    auto update = updater.check();
    ASSERT_TRUE(update && update->has_value());
    auto file = updater.download_and_verify(**update, downloads);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), CoreError::Kind::Invalid);
    // The folder may or may not have been created by the attempt; what counts is that no file
    // stays in it.
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
  }
  // A correctly signed offer leaves the empty public key as the one reason to refuse.
  offer("0.4.0", key.signature(package));
  auto update = updater.check();
  ASSERT_TRUE(update && update->has_value());
  EXPECT_FALSE(Updater({endpoint(), ""}, "0.3.7").download_and_verify(**update, downloads));  // no key built in
}

TEST_F(UpdaterTest, ThePageChecksThenInstallingAnswersUnsupportedOnlyAfterTheDownloadVerifies) {
  FakeShell shell;
  AppContext context = build_app_context();
  CommandRegistry commands;
  Bridge bridge(shell, context, commands, std::make_shared<Updater>(UpdaterConfig{endpoint(), key.pubkey()}, "0.3.7"),
                downloads);
  // Turns the callback into a blocking call: get() waits until the bridge replies. The promise is
  // shared so that the callback stays copyable and keeps it alive.
  auto call = [&](std::string_view cmd) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bridge.invoke(cmd, nlohmann::json::object(), [promise](Reply r) { promise->set_value(std::move(r)); });
    return future.get();
  };
  offer("0.3.7", key.signature(package));
  EXPECT_EQ(call("plugin:updater|check").value, nullptr);
  EXPECT_EQ(call("plugin:updater|download_and_install").value["code"], "invalid");  // nothing offered

  // The same id with a fresh key: the check still reports 0.4.0, and the signature is refused only
  // when the package is downloaded.
  offer("0.4.0", Key("KEYID123").signature(package));
  EXPECT_EQ(call("plugin:updater|check").value["version"], "0.4.0");
  auto refused = call("plugin:updater|download_and_install");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "invalid");

  offer("0.4.0", key.signature(package));
  EXPECT_TRUE(call("plugin:updater|check").ok);
  // A single check serves all three commands. The code is now "unsupported" where the badly signed
  // package gave "invalid", so verification comes before that answer.
  for (const char* cmd : {"plugin:updater|download_and_install", "plugin:updater|download", "plugin:updater|install"}) {
    auto answer = call(cmd);
    EXPECT_FALSE(answer.ok) << cmd;
    EXPECT_EQ(answer.value["code"], "unsupported") << cmd;
  }
}

}  // namespace
}  // namespace zavo::shell

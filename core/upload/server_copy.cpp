/*
 * Looks after the clip server's copy of an item once it is uploaded: waits for processing to end,
 * deletes the copy or renames it. Each request follows the same path: the remote id becomes a
 * request path, the client sends the request, 404 is handled first, and other answers go through
 * the common response check. Deletion and rename first read the target's key from the credential
 * store and attach a device key to a client of their own, while the wait uses the caller's client.
 * Deletion returns its errors; rename only logs them.
 */
#include "core/upload/server_copy.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/unicode.hpp"
#include "core/upload/secrets.hpp"

namespace zavo::upload {

namespace {

constexpr std::string_view kCommands = "zavo_lib::commands";

std::optional<std::string> text_at(const nlohmann::json& doc, const char* pointer) {
  const auto p = nlohmann::json::json_pointer(pointer);
  // The path is tested first because indexing a const document does not create a missing value. A
  // value of another type, such as a number, counts as absent.
  if (!doc.contains(p) || !doc[p].is_string()) return std::nullopt;
  return doc[p].get<std::string>();
}

}  // namespace

std::string_view wait_outcome_text(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::Ready: return "ready";
    case WaitOutcome::Failed: return "failed";
    case WaitOutcome::Timeout: return "timeout";
  }
  return "timeout";
}

Result<WaitOutcome> wait_until_processed(const ClipServerClient& client, std::string_view remote_id) {
  // Taken before the first request, so time spent on requests counts towards the deadline too.
  const MonotonicTime deadline = client.clock().now_monotonic() + client.processing_deadline();
  const std::string path = TRY(clip_path(remote_id));
  for (;;) {
    HttpResponse answer = TRY(client.send(TRY(client.request("GET", path))));
    if (answer.status == 404) return WaitOutcome::Failed;
    answer = TRY(check_response(std::move(answer)));
    auto doc = read_json(answer);
    if (!doc) return fail(http_error(doc.error()));
    const auto status = text_at(*doc, "/data/status");
    // The comparison is case-sensitive, and an absent status equals neither text, so "ready" or no
    // status at all means another round.
    if (status == "FAILED") return WaitOutcome::Failed;
    if (status == "READY") {
      if (!text_at(*doc, "/data/share_url")) return fail(CoreError::invalid("The server did not return a share URL."));
      return WaitOutcome::Ready;
    }
    // Tested after the answer, so at least one request is made even with a deadline of zero, and a
    // clip that became ready during the last pause is still seen.
    if (client.clock().now_monotonic() >= deadline) return WaitOutcome::Timeout;
    client.pause(client.poll_interval());
  }
}

std::optional<ServerTarget> server_of(const Settings& settings, const UploadRecord& record) {
  if (!record.remote_id) return std::nullopt;
  auto target = find_server_target(settings, record.target);
  if (!target) return std::nullopt;
  return *target;
}

Result<void> delete_server_copy(const ServerTarget& target, const UploadRecord& record, platform::CredentialStore& store,
                                std::shared_ptr<const DeviceKey> device_key, const Clock& clock, HttpLimits limits) {
  const auto key = TRY(read_secret(store, record.target));
  if (!key) return fail(CoreError::invalid(fmt::format("Sign in to {} again to remove clips from it.", target.label)));
  auto client = TRY(ClipServerClient::create(record.target, target.label, target.base_url, *key, clock, limits));
  client.attach_device_key(std::move(device_key));
  // A record without a remote id yields an empty id, which clip_path refuses, so nothing is sent.
  const std::string path = TRY(clip_path(record.remote_id.value_or("")));
  HttpResponse answer = TRY(client.send(TRY(client.request("DELETE", path))));
  if (answer.status == 404) return {};
  TRY(check_response(std::move(answer)));
  return {};
}

std::string server_title(std::string_view title) {
  const std::string trimmed = trim_unicode(title);
  std::size_t pos = 0;
  // n counts characters while pos counts bytes, so the cut never splits a character: 200 times
  // "é", 2 bytes each, stops at n = 160 with pos = 320.
  for (int n = 0; n < 160 && pos < trimmed.size(); ++n) pos += decode_utf8_at(trimmed, pos).length;
  return trimmed.substr(0, pos);
}

void rename_server_copy(const std::string& target_id, const ServerTarget& target, const std::string& remote_id,
                        std::string_view title, platform::CredentialStore& store,
                        const std::function<std::shared_ptr<const DeviceKey>()>& device_key, const Clock& clock,
                        HttpLimits limits) {
  auto key = read_secret(store, target_id);
  // A failed read of the store ends here like a missing key, without a log line.
  if (!key || !*key) return;
  // TRY needs a function that returns a Result; the lambda provides one and gathers the failures
  // for the single log call below.
  auto run = [&]() -> Result<void> {
    auto client = TRY(ClipServerClient::create(target_id, target.label, target.base_url, **key, clock, limits));
    client.attach_device_key(device_key ? device_key() : nullptr);
    const std::string cut = server_title(title);
    if (cut.empty()) return {};
    const std::string path = TRY(clip_path(remote_id));
    HttpResponse answer = TRY(client.send(TRY(client.request("PATCH", path, nlohmann::json{{"title", cut}}))));
    if (answer.status == 404) return {};
    TRY(check_response(std::move(answer)));
    return {};
  };
  if (auto done = run(); !done) log::warn(kCommands, "renaming the Zavo copy failed: {}", done.error().fmt());
}

}  // namespace zavo::upload

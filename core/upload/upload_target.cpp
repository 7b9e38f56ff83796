#include "core/upload/upload_target.hpp"

#include <fmt/format.h>

#include "core/base/unicode.hpp"
#include "core/upload/s3_uploader.hpp"

namespace zavo::upload {

namespace {

constexpr std::string_view kVisibility[] = {"public", "unlisted"};

struct VisibilityField {
  std::string& out;
};
json::Read<void> read_json(json::Value v, VisibilityField f) {
  const std::size_t index = TRY(json::read_variant(v, kVisibility));
  f.out = std::string(kVisibility[index]);
  return {};
}

std::string trimmed_slashes(std::string_view text) {
  std::string s = trim_unicode(text);
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

json::Read<void> read_json(json::Value v, UploadMeta& meta) {
  meta.visibility = "public";
  return json::read_record(v, {"struct UploadMeta",
                               {{"title", json::into(meta.title)},
                                {"description", json::into(meta.description)},
                                {"gameSlug", json::into(meta.game_slug)},
                                {"tags", json::into(meta.tags)},
                                {"visibility", [&meta](json::Value x) { return read_json(x, VisibilityField{meta.visibility}); }}}});
}

json::Read<UploadMeta> upload_meta_from_value(const nlohmann::json& value) { return json::read_value<UploadMeta>(value); }

void UploadProgressState::report(std::uint64_t uploaded, std::uint64_t total) {
  std::uint64_t step = UINT64_MAX;
  if (uploaded <= UINT64_MAX / 200) step = uploaded * 200;
  step /= total == 0 ? 1 : total;
  const std::uint64_t previous = last_step_.exchange(step);
  if (uploaded < total && step == previous) return;
  if (emit_) emit_(UploadProgress{item_id_, target_id_, uploaded, total});
}

std::string missing_secret_text(const TargetConfig& target) {
  if (std::holds_alternative<TargetConfig::Zavo>(target.value))
    return fmt::format("No Zavo key is stored for \"{}\". Sign in under Settings → Zavo.", target.label());
  return fmt::format("No secret key is stored for \"{}\". Add it in Settings.", target.label());
}

Result<std::unique_ptr<Uploader>> make_uploader(const TargetConfig& target, const std::string& secret,
                                                std::shared_ptr<const DeviceKey> device_key, const Clock& clock,
                                                HttpLimits limits) {
  if (const auto* server = std::get_if<TargetConfig::Zavo>(&target.value)) {
    auto client = TRY(ClipServerClient::create(server->id, server->label, server->base_url, secret, clock, limits));
    client.attach_device_key(std::move(device_key));
    return std::make_unique<ClipServerClient>(std::move(client));
  }
  const auto& s3 = std::get<TargetConfig::S3>(target.value);
  Url endpoint = TRY(validate_server_url(s3.endpoint));
  if (!validate_server_url(s3.public_base_url))
    return fail(CoreError::invalid("Enter the bucket's public base URL (http or https)."));
  const std::string bucket = trim_unicode(s3.bucket);
  const std::string access_key = trim_unicode(s3.access_key);
  if (bucket.empty() || access_key.empty() || secret.empty())
    return fail(CoreError::invalid("The bucket name, access key and secret key are required."));
  std::string region = trim_unicode(s3.region);
  if (region.empty()) region = "auto";
  if (auto address = bucket_address(endpoint, s3.path_style, bucket); !address)
    return fail(CoreError::invalid(fmt::format("Invalid bucket settings: {}", address.error())));
  std::string public_base = trim_unicode(s3.public_base_url);
  while (!public_base.empty() && public_base.back() == '/') public_base.pop_back();
  S3Target built{s3.id,   s3.label, std::move(endpoint),         s3.path_style,          bucket,
                 region,  access_key, std::move(public_base), trimmed_slashes(s3.prefix)};
  return std::make_unique<S3Uploader>(std::move(built), secret, clock, limits);
}

}  // namespace zavo::upload

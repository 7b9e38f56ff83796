// The credential store on the Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC …) through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/unicode.hpp"
#include "core/platform/credential_store.hpp"

namespace zavo::platform {

namespace {

// All three operations pass this schema, so they find the same items. The static object lives as
// long as the program, and the entry with the null name ends the attribute list.
const SecretSchema* schema() {
  // Matched on "service" and "account" alone, whatever schema name an item carries.
  static const SecretSchema s = {"io.zavo.app.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Storage that cannot be reached (no bus, no Secret Service on it, a locked
// keyring, a dismissed prompt) against every other failure.
CredentialError from_gerror(GError* error) {
  // The text is copied first, because g_error_free below releases the message together with the
  // error. A null error is allowed and gives "unknown error" as a plain failure.
  const std::string why = error && error->message ? error->message : "unknown error";
  bool no_access = false;
  if (error) {
    // Any code of the D-Bus domain counts as no access, while the I/O domain counts only for the
    // listed codes; G_IO_ERROR_PERMISSION_DENIED, for example, stays a failure.
    if (error->domain == G_DBUS_ERROR) no_access = true;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) no_access = true;
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CLOSED ||
         error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_CANCELLED ||
         error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_NOT_CONNECTED ||
         error->code == G_IO_ERROR_BROKEN_PIPE || error->code == G_IO_ERROR_CONNECTION_CLOSED ||
         error->code == G_IO_ERROR_DBUS_ERROR))
      no_access = true;
    // This function takes over the error, so callers must not use or free it afterwards.
    g_error_free(error);
  }
  return no_access ? CredentialError::no_access(why) : CredentialError::failure(why);
}

// Without a session bus GIO would start one (dbus-launch); a desktop always
// has one, so its absence is "no access".
std::optional<CredentialError> no_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The socket "bus" in the runtime folder is where GIO looks when no address is set. With the
  // error_code overload a failed check does not throw but counts as absent.
  if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return std::nullopt;
  return CredentialError::no_access("no D-Bus session bus");
}

// Keeps no fields: each call checks for a bus, makes its own null-terminated copies of the
// arguments and reaches the service afresh.
class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::string> get(std::string_view service, std::string_view account) override {
    if (auto no = no_session_bus()) return std::unexpected(*no);
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The binary lookup returns bytes with a length, so a value that is not UTF-8 can be reported
    // as bad encoding. The closing nullptr ends the attribute pairs and must stay.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    // The error is looked at before the value: a null value means "no entry" only when no error
    // was set.
    if (error) return std::unexpected(from_gerror(error));
    if (!value) return std::unexpected(CredentialError::no_entry());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to `value`, so they are copied before the unref that may free them.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!is_valid_utf8(text)) return std::unexpected(CredentialError::bad_encoding());
    return text;
  }

  CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto no = no_session_bus()) return std::unexpected(*no);
    const std::string s(service), a(account), value(secret);
    // The label is only what keyring programs show: account "key" and service "app" give
    // "key.app". Lookups go by the attributes.
    const std::string label = a + "." + s;
    GError* error = nullptr;
    // Storing under the same two attributes updates the existing item in the default collection.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                   nullptr);
    if (!ok || error) return std::unexpected(from_gerror(error));
    return {};
  }

  CredentialResult<void> remove(std::string_view service, std::string_view account) override {
    if (auto no = no_session_bus()) return std::unexpected(*no);
    const std::string s(service), a(account);
    GError* error = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The call also returns false when nothing matched, so only `error` tells a failure.
    if (error) return std::unexpected(from_gerror(error));
    return {};  // nothing removed is no failure
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace zavo::platform

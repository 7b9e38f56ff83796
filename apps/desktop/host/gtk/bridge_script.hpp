// The page's side of the bridge: the script the web view injects into the
// page's top frame before any script of the page, and the calls through which
// the host hands the page its events.
//
// The script is host/gtk/bridge.js, compiled in at build time. It defines
// window.__ZAVO_IPC__ (invoke, listen, convertFileSrc) over the script message
// handler `kHandlerName`, and window.__ZAVO_IPC_DELIVER__, which hands an event
// to the page's listeners. bridge.js is plain JavaScript in which two names
// stand for what only the host knows: `kHandlerPlaceholder` for the handler's
// name and `kAssetBasePlaceholder` for the asset server's base URL (a string
// literal); `ipc_user_script` puts both in.
//
// Threads: any; the functions own nothing beyond their returned values.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace zavo::shell {

// The name of the script message handler the page posts its requests to.
inline constexpr const char* kHandlerName = "zavo";

inline constexpr std::string_view kHandlerPlaceholder = "ZAVO_HANDLER_NAME";
inline constexpr std::string_view kAssetBasePlaceholder = "ZAVO_ASSET_BASE_URL";

// The script injected before any page script: defines window.__ZAVO_IPC__.
std::string ipc_user_script(const std::string& asset_base_url);

// The script that hands the page one event with its payload, the payload's
// keys in its own order. Fails when the payload cannot be written as JSON
// (text that is not UTF-8).
Result<std::string> deliver_script(std::string_view event, const nlohmann::ordered_json& payload);

// `text` as a JavaScript string literal: everything beyond ASCII escaped, a
// byte that is not UTF-8 written as U+FFFD.
std::string js_string(std::string_view text);

}  // namespace zavo::shell

// The object paths of the screen-cast portal's requests and sessions: the
// portal makes /org/freedesktop/portal/desktop/{request|session}/{sender}/{token},
// where {sender} is the caller's unique bus name without its ':' and with
// every '.' made '_' (":1.42" gives "1_42"). The caller subscribes to the
// request's Response signal at that path before it calls, so no answer is
// missed. Also the tokens the calls carry, which no other client of the bus
// can guess (the path of a request is public once it exists, not before).
//
// Any thread.
#pragma once

#include <string>
#include <string_view>

namespace zavo::wayland {

std::string sender_part(std::string_view unique_name);
std::string request_path(std::string_view unique_name, std::string_view token);
std::string session_path(std::string_view unique_name, std::string_view token);

// A fresh token "zavo_" and 128 random bits as 32 hex digits: letters,
// digits and '_' only, as a path element must be.
std::string next_token();

}  // namespace zavo::wayland

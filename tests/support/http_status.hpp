// http_status: the status of one plain HEAD request to a loopback server of
// the program (the asset server), for tests that only need the verdict. For
// tests only.
#pragma once

#include <string>

namespace zavo::test {

// The answer's status, 0 when nothing answered within 30 s.
long http_status(const std::string& url);

}  // namespace zavo::test

/*
 * Sends one HEAD request through libcurl and returns the reply's status, error statuses such as
 * 404 included; a failed setup or transfer gives 0.
 */
#include "tests/support/http_status.hpp"

#include <curl/curl.h>

namespace zavo::test {

long http_status(const std::string& url) {
  CURL* h = curl_easy_init();
  if (!h) return 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

}  // namespace zavo::test

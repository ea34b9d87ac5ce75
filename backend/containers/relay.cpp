// GET "/cidwatch": cidwatch's answer passed on as it stands.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "backend/containers/internal.hpp"

namespace qarn::containers {
namespace {

struct Reply {
  bool head = false;  // an answer has begun
  std::string body;
};

size_t on_header(char*, size_t size, size_t n, void* reply) {
  static_cast<Reply*>(reply)->head = true;
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* reply) {
  static_cast<Reply*>(reply)->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::string cidwatch_url(std::string_view host) { return fmt::format("http://{}:{}/", host, kCidwatchPort); }

void relayCidwatch(web::Context& c, const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Reply reply;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kCidwatchConnectTimeout / std::chrono::milliseconds(1)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kCidwatchTimeout / std::chrono::milliseconds(1)));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK && !reply.head) {
    c.text(500, fmt::format("GET {}: {}", url, detail[0] ? detail : curl_easy_strerror(rc)));
    return;
  }
  // Whatever cidwatch answered, and however far its body came.
  c.data(200, "application/json", std::move(reply.body));
}

}  // namespace qarn::containers

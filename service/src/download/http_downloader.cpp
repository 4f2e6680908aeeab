#include "download/http_downloader.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

#include "common/vexa_core_error.h"
#include "download/local_file.h"

namespace vexa::service {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// What the write callback writes into; counts bytes so that a body without a
// Content-Length (chunked) is held to the size limit too.
struct Output {
  LocalFile* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
};

CURLcode Configure(CURL* curl, const std::string& url, Output* out, bool secure,
                   const HttpDownloader::Limits& limits) {
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  // Time-outs otherwise raise SIGALRM, which is not safe in a threaded process.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, limits.max_redirects);
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  set(CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_file_bytes));
  set(CURLOPT_WRITEFUNCTION, &HttpDownloader::WriteData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(out));
  if (!secure) set(CURLOPT_SSL_VERIFYPEER, 0L);
  return rc;
}

}  // namespace

HttpDownloader::HttpDownloader() : HttpDownloader(Limits{}) {}

HttpDownloader::HttpDownloader(Limits limits) : limits_(limits) {}

std::size_t HttpDownloader::WriteData(char* data, std::size_t size, std::size_t count, void* file) {
  auto* out = static_cast<Output*>(file);
  const std::size_t length = size * count;
  if (length > out->max_bytes - out->written || !out->file->Write(data, length)) return 0;
  out->written += length;
  return length;
}

int HttpDownloader::DownloadFromURL(const std::string& url, const std::string& path,
                                    bool secure) const {
  if (url.empty()) return kDownloadInvalidUrl;
  if (path.empty()) return kDownloadInvalidFilePath;
  CurlPtr curl(curl_easy_init());
  if (!curl) return kDownloadCurlInitFailed;

  LocalFile file(path);
  if (!file.IsOpen()) return kDownloadFailed;
  Output out{&file, 0, limits_.max_file_bytes};

  CURLcode result = Configure(curl.get(), url, &out, secure, limits_);
  if (result == CURLE_OK) result = curl_easy_perform(curl.get());
  long response_code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response_code);
  const bool closed = file.Close();

  if (result != CURLE_OK || !closed) {
    ::unlink(path.c_str());
    return response_code == 404 ? kDownloadFileNotFound : kDownloadFailed;
  }
  return 0;
}

}  // namespace vexa::service

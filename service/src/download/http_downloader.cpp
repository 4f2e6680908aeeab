/*
 * Downloads one URL into a local file with libcurl, within limits on size, connect time, speed,
 * total time and redirects. A failure becomes an error code plus a log line. DownloadFromURL
 * creates the file and fills an Output record that the write callback and the progress callback
 * share. It then configures a fresh easy handle and performs the transfer on the calling thread.
 * The callbacks record in Output why they stopped a transfer, and FailureReason reads those flags
 * together with the curl code to explain the failure. On any failure the partial file is unlinked.
 */
#include "download/http_downloader.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/vexa_core_error.h"
#include "download/local_file.h"
#include "logging/service_logger.h"

namespace vexa::service {

namespace {

// Lets CurlPtr release the easy handle on every return path of DownloadFromURL.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

using SteadyClock = std::chrono::steady_clock;

// What the write and progress callbacks work on; counts bytes so that a body
// without a Content-Length (chunked) is held to the size limit too, and keeps
// why a callback stopped the transfer.
struct Output {
  // Not owned: it points at the LocalFile on DownloadFromURL's stack for the length of one
  // transfer.
  LocalFile* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  // The end of the total bound, when there is one. libcurl's own total
  // time-out gives the same code as its low-speed cut; this one can be told
  // apart.
  std::optional<SteadyClock::time_point> deadline;
  // Set by WriteData when the next chunk would pass max_bytes, so that libcurl's generic write
  // error can be reported as an oversized file.
  bool too_big = false;
  bool past_deadline = false;
  // The errno of a failed file write, captured before other calls can overwrite it.
  int write_error = 0;
};

// libcurl's progress callback, called at least once a second however little
// happens: ends the transfer at its deadline.
int CheckDeadline(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* out = static_cast<Output*>(data);
  // Returning nonzero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. `past_deadline` marks
  // that abort as the total bound. For example, with total_seconds 600 the deadline is the start
  // plus 600 s, checked on every call.
  if (out->deadline && SteadyClock::now() >= *out->deadline) {
    out->past_deadline = true;
    return 1;
  }
  return 0;
}

CURLcode Configure(CURL* curl, const std::string& url, Output* out, char* error_text, bool secure,
                   const HttpDownloader::Limits& limits) {
  CURLcode rc = CURLE_OK;
  // Each option is set only if every earlier one succeeded. The code of the first failing option
  // is returned, and the options after it are skipped.
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, error_text);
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
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &CheckDeadline);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(out));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_file_bytes));
  set(CURLOPT_WRITEFUNCTION, &HttpDownloader::WriteData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(out));
  // Peer verification is turned off only when `secure` is false. Otherwise libcurl's default
  // verification stays in place.
  if (!secure) set(CURLOPT_SSL_VERIFYPEER, 0L);
  return rc;
}

std::string WriteErrorText(int error) {
  // Quota errors and no-space errors both read as a full disk. Any other errno uses the system's
  // text.
  return error == ENOSPC || error == EDQUOT ? std::string("disk full") : std::string(std::strerror(error));
}

// libcurl answers one code for its connect time-out and its low-speed cut;
// whether the transfer had begun tells them apart.
std::string TimeOutReason(CURL* curl, const HttpDownloader::Limits& limits) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // A pretransfer time of 0 means the transfer never got ready, so the connect bound expired. Any
  // other value means the transfer was under way and the low-speed cut ended it.
  if (pretransfer == 0) {
    return fmt::format("no connection within {0} s", limits.connect_timeout_seconds);
  }
  return fmt::format("too slow: less than {0} bytes a second for {1} s", limits.low_speed_bytes_per_second,
                     limits.low_speed_seconds);
}

// Why a transfer failed, for the log.
std::string FailureReason(CURL* curl, CURLcode result, const Output& out, const char* error_text,
                          const HttpDownloader::Limits& limits) {
  // Prefers the detailed message libcurl wrote into the error buffer. When the buffer is still
  // empty, it falls back to the generic text for the code.
  const std::string library_text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  switch (result) {
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      return fmt::format("the server answered HTTP status {0}", status);
    }
    case CURLE_WRITE_ERROR:
      // WriteData returning 0 surfaces as CURLE_WRITE_ERROR, so its flags pick the reason: the
      // size limit first, then the file error.
      if (out.too_big) return fmt::format("larger than {0} bytes", limits.max_file_bytes);
      if (out.write_error != 0) return "cannot write the file: " + WriteErrorText(out.write_error);
      return library_text;
    // Comes from CURLOPT_MAXFILESIZE_LARGE when the size is known in advance. Bodies without a
    // length are held to the limit by WriteData instead.
    case CURLE_FILESIZE_EXCEEDED:
      return fmt::format("larger than {0} bytes", limits.max_file_bytes);
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("too many redirects (more than {0})", limits.max_redirects);
    case CURLE_OPERATION_TIMEDOUT:
      return TimeOutReason(curl, limits);
    case CURLE_ABORTED_BY_CALLBACK:
      if (out.past_deadline) return fmt::format("not done within {0} s", limits.total_seconds);
      return library_text;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "no connection (" + library_text + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "not an http or https address (" + library_text + ")";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "the connection closed before the end (" + library_text + ")";
    default:
      return library_text;
  }
}

}  // namespace

HttpDownloader::HttpDownloader() : HttpDownloader(Limits{}) {}

HttpDownloader::HttpDownloader(Limits limits) : limits_(limits) {}

std::size_t HttpDownloader::WriteData(char* data, std::size_t size, std::size_t count, void* file) {
  auto* out = static_cast<Output*>(file);
  const std::size_t length = size * count;
  // Comparing against the remaining room avoids overflowing `written + length`, and `written`
  // never passes max_bytes, so the difference cannot wrap. Example: with max 100 and 90 written, a
  // 20-byte chunk exceeds the remaining 10, so too_big is set and 0 is returned, which makes
  // libcurl abort with a write error.
  if (length > out->max_bytes - out->written) {
    out->too_big = true;
    return 0;
  }
  if (!out->file->Write(data, length)) {
    out->write_error = errno;
    return 0;
  }
  out->written += length;
  return length;
}

int HttpDownloader::DownloadFromURL(const std::string& url, const std::string& path,
                                    bool secure) const {
  // An empty URL or path is refused before any handle or file is created.
  if (url.empty()) return kDownloadInvalidUrl;
  if (path.empty()) return kDownloadInvalidFilePath;
  CurlPtr curl(curl_easy_init());
  if (!curl) return kDownloadCurlInitFailed;

  LocalFile file(path);
  if (!file.IsOpen()) {
    Log(kLogError, "Download of {0} failed: cannot create {1}: {2}", url, path, WriteErrorText(errno));
    return kDownloadFailed;
  }
  Output out;
  out.file = &file;
  out.max_bytes = limits_.max_file_bytes;
  // A total_seconds of 0 or less leaves no deadline, so only the connect and low-speed limits
  // bound the transfer.
  if (limits_.total_seconds > 0) out.deadline = SteadyClock::now() + std::chrono::seconds(limits_.total_seconds);

  char error_text[CURL_ERROR_SIZE] = {};
  // A configuration failure skips perform and takes the same failure path as a failed transfer.
  CURLcode result = Configure(curl.get(), url, &out, error_text, secure, limits_);
  if (result == CURLE_OK) result = curl_easy_perform(curl.get());
  long response_code = 0;
  // Read whatever the outcome, so a 404 can be recognised below even though FAILONERROR turned it
  // into a transfer failure.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response_code);
  // The file is closed before the result is judged, and errno is saved at once so a close failure
  // can still be reported after the calls below.
  const bool closed = file.Close();
  const int close_error = errno;

  // A failed transfer or a failed close removes the partial file. When both failed, the curl
  // reason is the one logged.
  if (result != CURLE_OK || !closed) {
    ::unlink(path.c_str());
    Log(kLogError, "Download of {0} failed: {1}", url,
        result != CURLE_OK ? FailureReason(curl.get(), result, out, error_text, limits_)
                           : "cannot write the file: " + WriteErrorText(close_error));
    // Only HTTP 404 maps to file-not-found. Every other failure, other HTTP statuses and local
    // write errors included, returns kDownloadFailed.
    return response_code == 404 ? kDownloadFileNotFound : kDownloadFailed;
  }
  return 0;
}

}  // namespace vexa::service

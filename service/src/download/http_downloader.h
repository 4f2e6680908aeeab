#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::service {

// One bounded HTTP(S) transfer of a remote file into a new local file.
//
// The update server is reached over networks we do not control, so a
// transfer must end on its own: it gives up on a slow connection attempt, a
// body that stops coming or comes slower than any working link, an
// oversized file and redirect chains, and it never follows a redirect to
// anything but http or https.
class HttpDownloader {
 public:
  struct Limits {
    long connect_timeout_seconds = 15;
    // The transfer is cut when it stays below this many bytes per second for
    // `low_speed_seconds`: a working link, even a slow one, gives far more,
    // and a server that trickles (a few bytes a second) is cut within
    // connect_timeout_seconds + low_speed_seconds.
    long low_speed_bytes_per_second = 1024;
    long low_speed_seconds = 60;
    // Bound on the whole transfer, redirects included; 0 for none, as a
    // large file on a slow link may take long while it keeps coming.
    long total_seconds = 0;
    std::uint64_t max_file_bytes = std::uint64_t{512} * 1024 * 1024;
    long max_redirects = 5;
  };

  HttpDownloader();
  explicit HttpDownloader(Limits limits);

  // Fetches `url` into `path`, which must not exist yet: it is created
  // exclusively (owner only, no symlink followed). Returns 0, or 70000 for an
  // empty address, 70001 for an empty path, 70002 when no transfer handle can
  // be made, 70007 when the server answered 404 and 70003 for every other
  // failure. A failed transfer leaves no file behind, and logs the address
  // and why it failed.
  //
  // With `secure` false the TLS peer certificate is not checked.
  int DownloadFromURL(const std::string& url, const std::string& path, bool secure) const;

  // libcurl's write callback: `file` is the transfer's open output. Returns
  // the number of bytes taken (libcurl always passes items of one byte);
  // anything less makes libcurl abort the transfer.
  static std::size_t WriteData(char* data, std::size_t size, std::size_t count, void* file);

 private:
  Limits limits_;
};

}  // namespace vexa::service

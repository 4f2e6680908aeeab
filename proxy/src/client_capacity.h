#pragma once

#include <cstddef>
#include <string>

namespace vexa::proxy {

// How many clients the WebSocket server may hold at once. Each client
// connection, upgraded or in its upgrade, holds one of the process's open
// files; the files already open when the server starts and a reserve are not
// theirs. Without the reserve, clients could take every file, and the link to
// the device service could not accept the service's connection or connect to
// it again when the service (re)starts: ZeroMQ then retries the accept at once,
// endlessly.
class ClientCapacity {
 public:
  // What the link can need at once: the publisher's connection from the
  // service and the subscriber's connection to it, each twice while those of a
  // restarted service open before the old ones are closed.
  static constexpr std::size_t kLinkFiles = 4;
  // The proxy's own work: the log's rotation, the configuration's write-back,
  // the kill check's reads of the process table.
  static constexpr std::size_t kOwnWorkFiles = 8;
  // What libraries open for a moment on their own, such as the pipe through
  // which a sanitizer checks memory.
  static constexpr std::size_t kMarginFiles = 20;
  static constexpr std::size_t kReservedFiles = kLinkFiles + kOwnWorkFiles + kMarginFiles;

  // From the process's limit of open files and the files it holds open now;
  // unknown when either cannot be read.
  static ClientCapacity Measure();

  bool Known() const { return failure_.empty(); }
  // Why the capacity is unknown.
  const std::string& Failure() const { return failure_; }
  std::size_t Limit() const { return limit_; }
  std::size_t OpenAtStart() const { return open_; }
  std::size_t Clients() const { return clients_; }
  // Whether `clients` connections leave no room for another; never when the
  // capacity is unknown.
  bool IsReachedBy(std::size_t clients) const { return Known() && clients >= clients_; }

 private:
  static ClientCapacity Unknown(std::string failure);

  std::size_t limit_ = 0;
  std::size_t open_ = 0;
  std::size_t clients_ = 0;
  std::string failure_;
};

}  // namespace vexa::proxy

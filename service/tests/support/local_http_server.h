#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::test {

// A real HTTP server on 127.0.0.1 with a free port, serving per path what a
// test has put there. Paths without a route answer 404.
class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string BaseUrl() const;

  // Answers `status` with `body`.
  void Serve(const std::string& path, std::string body, int status = 200);
  // Answers with the body in chunks and no Content-Length.
  void ServeChunked(const std::string& path, std::string body);
  // Answers 302 to `location` (a path of this server or a whole address).
  void Redirect(const std::string& path, const std::string& location);
  // Sends the headers and the first bytes of `body`, then nothing more until
  // the server stops.
  void Stall(const std::string& path, std::string body);
  // Announces `body` and closes the connection after half of it.
  void Truncate(const std::string& path, std::string body);
  // Sends `body` at a steady `bytes_per_second`, from a single byte every
  // so often on a trickle to large chunks on a fast link; a client that goes
  // away ends it.
  void Pace(const std::string& path, std::string body, std::size_t bytes_per_second);

  // How many requests `path` has had.
  int Hits(const std::string& path) const;

 private:
  enum class Kind { kPlain, kChunked, kRedirect, kStall, kTruncate, kPaced };
  struct Route {
    Kind kind = Kind::kPlain;
    int status = 200;
    std::string body;
    std::size_t bytes_per_second = 0;
  };

  void Handle(const httplib::Request& request, httplib::Response& response);
  void Answer(const Route& route, httplib::Response& response);
  void AddRoute(const std::string& path, Route route);
  void AnswerPaced(const Route& route, httplib::Response& response);

  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace vexa::test

/*
 * Runs an httplib server on a loopback port in a background thread and answers every GET from a
 * per-path route table that tests fill through Serve, ServeChunked, Redirect, Stall, Truncate and
 * Pace. Handle counts the hit and copies the route under mutex_, then Answer builds the response
 * outside the lock. The flag stopping_, guarded by mutex_ and signalled through stopping_cv_, is
 * the shared stop state: the destructor sets it before stopping the server, so bodies that wait on
 * it give up instead of holding worker threads.
 */
#include "support/local_http_server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace vexa::test {

LocalHttpServer::LocalHttpServer() {
  // One request per connection, so each further request from a client comes over a new connection.
  server_.set_keep_alive_max_count(1);
  // Every path matches, so paths without a route still reach Handle, are counted and answer 404
  // there.
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  });
  // Binding before the thread starts lets the constructor know the port at once; a non-positive
  // value means no port was bound.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free port for the test HTTP server");
  thread_ = std::thread([this] {
    // A paced body goes on writing after the client left; the write must fail
    // rather than end the test program. The server's workers, started from
    // this thread, inherit the blocked signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_.listen_after_bind();
  });
  // A stop before the accept loop runs would be lost, and the loop would then
  // never end.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot miss it between checking its predicate and starting
    // to wait.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // stop() ends the accept loop, which lets listen_after_bind return so the join completes.
  server_.stop();
  thread_.join();
}

std::string LocalHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LocalHttpServer::AddRoute(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  // A later route for the same path replaces the earlier one; its hit count is kept.
  routes_[path] = std::move(route);
}

void LocalHttpServer::Serve(const std::string& path, std::string body, int status) {
  AddRoute(path, {Kind::kPlain, status, std::move(body)});
}

void LocalHttpServer::ServeChunked(const std::string& path, std::string body) {
  AddRoute(path, {Kind::kChunked, 200, std::move(body)});
}

void LocalHttpServer::Redirect(const std::string& path, const std::string& location) {
  AddRoute(path, {Kind::kRedirect, 302, location});
}

void LocalHttpServer::Stall(const std::string& path, std::string body) {
  AddRoute(path, {Kind::kStall, 200, std::move(body)});
}

void LocalHttpServer::Truncate(const std::string& path, std::string body) {
  AddRoute(path, {Kind::kTruncate, 200, std::move(body)});
}

void LocalHttpServer::Pace(const std::string& path, std::string body, std::size_t bytes_per_second) {
  // A floor of one keeps AnswerPaced from dividing by a zero rate.
  AddRoute(path, {Kind::kPaced, 200, std::move(body), std::max<std::size_t>(1, bytes_per_second)});
}

int LocalHttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = hits_.find(path);
  return found == hits_.end() ? 0 : found->second;
}

void LocalHttpServer::Handle(const httplib::Request& request, httplib::Response& response) {
  Route route;
  {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so requests to paths without a route also show in Hits.
    ++hits_[request.path];
    const auto found = routes_.find(request.path);
    if (found == routes_.end()) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    // Copied so the answer stays intact if a test replaces the route while the body is being sent.
    route = found->second;
  }
  Answer(route, response);
}

void LocalHttpServer::Answer(const Route& route, httplib::Response& response) {
  constexpr char kType[] = "application/octet-stream";
  // The content providers run after this method returns, so each lambda shares ownership of its
  // own copy of the body.
  const auto body = std::make_shared<std::string>(route.body);
  switch (route.kind) {
    case Kind::kPlain:
      response.status = route.status;
      response.set_content(route.body, kType);
      return;
    case Kind::kRedirect:
      // For a redirect the body field holds the location.
      response.set_redirect(route.body, route.status);
      return;
    case Kind::kChunked:
      response.set_chunked_content_provider(kType, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        // At most 4096 bytes per call. For example, a 10000-byte body goes out as 4096, 4096 and
        // 1808, then done().
        const std::size_t length = std::min<std::size_t>(4096, body->size() - offset);
        return sink.write(body->data() + offset, length);
      });
      return;
    case Kind::kStall:
      response.set_content_provider(body->size(), kType,
                                    [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // Only the first call writes, and only one byte. Returning
                                      // false after the wait ends the response short.
                                      if (offset == 0 && !sink.write(body->data(), 1)) return false;
                                      std::unique_lock lock(mutex_);
                                      stopping_cv_.wait(lock, [this] { return stopping_; });
                                      return false;
                                    });
      return;
    case Kind::kPaced:
      AnswerPaced(route, response);
      return;
    case Kind::kTruncate:
      response.set_content_provider(body->size(), kType,
                                    [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // The full size is announced but only half is written, so a
                                      // 10-byte body sends 5 bytes before the provider ends the
                                      // response.
                                      if (offset == 0) sink.write(body->data(), body->size() / 2);
                                      return false;
                                    });
      return;
  }
}

// Each byte is due at its offset divided by the rate after the first call;
// a step sends what twenty steps a second carry, at least one byte.
void LocalHttpServer::AnswerPaced(const Route& route, httplib::Response& response) {
  const auto body = std::make_shared<std::string>(route.body);
  const std::size_t rate = route.bytes_per_second;
  // For example, 1000 bytes a second gives 50-byte steps, each 50 ms apart, while 10 bytes a
  // second gives single bytes 100 ms apart.
  const std::size_t step = std::max<std::size_t>(1, rate / 20);
  auto start = std::make_shared<std::chrono::steady_clock::time_point>();
  response.set_content_provider(
      body->size(), "application/octet-stream",
      [this, body, rate, step, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The clock starts on the first call, so header time is not counted against the rate.
        if (offset == 0) *start = std::chrono::steady_clock::now();
        // At 1000 bytes a second, offset 100 is due 100000 microseconds after the start.
        const auto due = *start + std::chrono::microseconds(offset * 1000000 / rate);
        {
          std::unique_lock lock(mutex_);
          // Returns true only when the server is stopping, which abandons the rest of the body.
          if (stopping_cv_.wait_until(lock, due, [this] { return stopping_; })) return false;
        }
        // The min trims the last step to the bytes left. A failed write, when the client has gone
        // away, ends the body.
        return sink.write(body->data() + offset, std::min(step, body->size() - offset));
      });
}

}  // namespace vexa::test

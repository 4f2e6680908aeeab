// Load through the real proxy, beside the same load against a bare Beast
// echo server on this machine as the baseline. Not a test: it prints figures.
//
// vexa_proxy_bench [--clients N] [--seconds S]
//
// Each of N clients keeps one request in flight: it sends a request, waits for
// its response and acknowledges it. Behind the proxy a stand-in service answers
// every request at once. Prints requests per second and the median and 99th
// percentile of the round trip.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <zmq.hpp>

#include "support/free_port.h"
#include "support/proxy_harness.h"
#include "transport.pb.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vexa::proto::VexaTovrenMessage;

struct Options {
  int clients = 8;
  int seconds = 5;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") {
      options.clients = std::max(1, std::stoi(argv[i + 1]));
    } else if (name == "--seconds") {
      options.seconds = std::max(1, std::stoi(argv[i + 1]));
    }
  }
  return options;
}

std::string Request(const std::string& user_context) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_user_context(user_context);
  envelope.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return envelope.SerializeAsString();
}

// The device service's part: answers every request at once.
class InstantService {
 public:
  InstantService(int publish_port, int subscribe_port)
      : publisher_(context_, zmq::socket_type::pub), subscriber_(context_, zmq::socket_type::sub) {
    publisher_.bind("tcp://127.0.0.1:" + std::to_string(publish_port));
    subscriber_.set(zmq::sockopt::subscribe, "");
    subscriber_.set(zmq::sockopt::rcvtimeo, 100);
    subscriber_.connect("tcp://127.0.0.1:" + std::to_string(subscribe_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~InstantService() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve() {
    while (!stop_) {
      zmq::message_t frame;
      if (!subscriber_.recv(frame)) {
        continue;
      }
      VexaTovrenMessage request;
      if (!request.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !request.has_request()) {
        continue;
      }
      VexaTovrenMessage response;
      *response.mutable_header() = request.header();
      response.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
      publisher_.send(zmq::buffer(response.SerializeAsString()), zmq::send_flags::none);
    }
  }

  zmq::context_t context_;
  zmq::socket_t publisher_;
  zmq::socket_t subscriber_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The baseline: a Beast server that sends every frame straight back.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoServer() {
    // A blocking accept does not notice the acceptor closing: wake it with one
    // last connection.
    stopping_ = true;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint());
    thread_.join();
    for (auto& session : sessions_) {
      session.join();
    }
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void AcceptLoop() {
    for (;;) {
      beast::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stopping_) {
        return;
      }
      sessions_.emplace_back([socket = std::move(socket)]() mutable {
        beast::error_code session_error;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.next_layer().set_option(tcp::no_delay(true), session_error);
        ws.accept(session_error);
        ws.binary(true);
        beast::flat_buffer buffer;
        while (!session_error) {
          ws.read(buffer, session_error);
          if (!session_error) {
            ws.write(buffer.data(), session_error);
            buffer.consume(buffer.size());
          }
        }
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

struct Result {
  std::vector<double> round_trips_ms;
};

// One client: request, answer, acknowledgement (not to the echo server), repeated.
void RunClient(int port, bool acknowledge, int index, Clock::time_point start_measuring, Clock::time_point end,
               Result& result) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.binary(true);
  beast::flat_buffer buffer;
  for (int sequence = 0; Clock::now() < end; ++sequence) {
    const std::string request = Request("bench-" + std::to_string(index) + "-" + std::to_string(sequence));
    const auto sent = Clock::now();
    ws.write(asio::buffer(request));
    for (;;) {
      buffer.consume(buffer.size());
      ws.read(buffer);
      VexaTovrenMessage answer;
      const std::string bytes = beast::buffers_to_string(buffer.data());
      if (!answer.ParseFromString(bytes) || answer.has_response() || bytes == request) {
        if (acknowledge && answer.has_response()) {
          VexaTovrenMessage ack;
          ack.mutable_ack()->set_response_guid(answer.header().guid());
          ws.write(asio::buffer(ack.SerializeAsString()));
        }
        break;
      }
    }
    if (sent >= start_measuring) {
      result.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}

void Measure(const char* name, int port, bool acknowledge, const Options& options) {
  const auto start_measuring = Clock::now() + std::chrono::seconds(1);
  const auto end = start_measuring + std::chrono::seconds(options.seconds);
  std::vector<Result> results(static_cast<std::size_t>(options.clients));
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back(RunClient, port, acknowledge, i, start_measuring, end, std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (auto& client : clients) {
    client.join();
  }
  std::vector<double> all;
  for (const auto& result : results) {
    all.insert(all.end(), result.round_trips_ms.begin(), result.round_trips_ms.end());
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("%-9s no round trip completed\n", name);
    return;
  }
  const auto percentile = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("%-9s clients=%d  requests/s=%.0f  median=%.3f ms  p99=%.3f ms\n", name, options.clients,
              static_cast<double>(all.size()) / options.seconds, percentile(0.5), percentile(0.99));
  std::fflush(stdout);
}

// Proves both ZeroMQ directions carry frames before the clock starts: the
// first frames on a fresh link may be lost until the subscriptions are in.
void WarmUp(int port) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.binary(true);
  ws.write(asio::buffer(Request("warm-up")));
  beast::flat_buffer buffer;
  VexaTovrenMessage answer;
  do {
    buffer.consume(buffer.size());
    ws.read(buffer);
  } while (!answer.ParseFromString(beast::buffers_to_string(buffer.data())) || !answer.has_response());
  VexaTovrenMessage ack;
  ack.mutable_ack()->set_response_guid(answer.header().guid());
  ws.write(asio::buffer(ack.SerializeAsString()));
  ws.close(websocket::close_code::normal);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  {
    // Time-outs short enough that a request lost while the link comes up is
    // sent again soon; warnings only, as the log would otherwise be measured.
    vexa::proxy::testing::ProxyHarness proxy(R"("messageTimeoutMillis": 500)", 3);
    proxy.Start();
    const InstantService service(proxy.GluePort(), proxy.BindPort());
    WarmUp(proxy.WebSocketPort());
    Measure("proxy", proxy.WebSocketPort(), true, options);
  }
  const EchoServer echo;
  Measure("baseline", echo.Port(), false, options);
  return 0;
}

// Load through the real proxy, beside the same load against its floor on this
// machine: the bare WebSocket echo, and the same frames relayed through one
// ZeroMQ publish/subscribe round trip. Not a test: it prints figures.
//
// vexa_proxy_bench [--clients N] [--seconds S] [--large-clients L]
// vexa_proxy_bench --against PROGRAM [--pairs P] [--clients N] [--seconds S]
//
// First L clients (default 20) each send one request of the largest size a
// client may send; the proxy's resident memory is printed before, at its
// peak, once all are answered and after they left.
//
// Each of N clients keeps one request in flight: it sends a request, waits for
// its answer and acknowledges a response. Behind the proxy a stand-in service
// answers every request at once. Without --clients the load is run at 1, 8,
// 100 and 500 clients. Prints requests per second, the median and 99th
// percentile of the round trip, the requests the proxy refused (503) or let
// expire (504), and the proxy's figures as multiples of the relay floor's.
//
// With --against, the same load runs through this build's proxy and through
// PROGRAM (another build of it), each with its own stand-in service, P times
// each (default 5) in pairs that alternate which goes first, with neither
// floors nor large requests; the medians of each figure close each count.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "echo_server.h"
#include "instant_service.h"
#include "platform/linux/open_file_limit.h"
#include "relay_server.h"
#include "resident_memory.h"
#include "support/large_request.h"
#include "support/output_drain.h"
#include "support/proxy_harness.h"
#include "transport.pb.h"
#include "web_socket_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vexa::proto::VexaTovrenMessage;

constexpr int kDefaultClientCounts[] = {1, 8, 100, 500};
constexpr int kDefaultLargeClients = 20;
// Given to the proxy to free what the last answers used before its memory is read.
constexpr std::chrono::seconds kSettle{1};
// The proxy's error envelopes: the request queue was full, or the request
// expired unanswered.
constexpr unsigned kRefused = 503;
constexpr unsigned kExpired = 504;
constexpr int kDefaultPairs = 5;

struct Options {
  std::vector<int> client_counts{std::begin(kDefaultClientCounts), std::end(kDefaultClientCounts)};
  int seconds = 3;
  int large_clients = kDefaultLargeClients;
  // Another build of the proxy to measure this one against, in pairs.
  std::filesystem::path against;
  int pairs = kDefaultPairs;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") {
      options.client_counts = {std::max(1, std::stoi(argv[i + 1]))};
    } else if (name == "--seconds") {
      options.seconds = std::max(1, std::stoi(argv[i + 1]));
    } else if (name == "--large-clients") {
      options.large_clients = std::max(0, std::stoi(argv[i + 1]));
    } else if (name == "--against") {
      options.against = argv[i + 1];
    } else if (name == "--pairs") {
      options.pairs = std::max(1, std::stoi(argv[i + 1]));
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

struct ClientResult {
  std::vector<double> round_trips_ms;
  int refused = 0;
  int expired = 0;
};

using Stream = websocket::stream<tcp::socket>;

void Connect(Stream& ws, int port) {
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.binary(true);
}

// Reads until the proxy's answer to `request`: its response (acknowledged) or
// an error envelope. A response to an earlier request that the proxy sent
// again is acknowledged and passed over. Returns the error envelope's status,
// 0 for a response.
unsigned AwaitProxyAnswer(Stream& ws, const std::string& user_context) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    ws.read(buffer);
    VexaTovrenMessage answer;
    if (!answer.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()))) {
      continue;
    }
    if (answer.has_response()) {
      VexaTovrenMessage ack;
      ack.mutable_ack()->set_response_guid(answer.header().guid());
      ws.write(asio::buffer(ack.SerializeAsString()));
    }
    if (answer.header().user_context() != user_context) {
      continue;
    }
    if (answer.has_response()) {
      return 0;
    }
    if (answer.header().status() != 0) {
      return answer.header().status();
    }
  }
}

// The floors send every frame back as it came.
unsigned AwaitEcho(Stream& ws, const std::string& request) {
  beast::flat_buffer buffer;
  do {
    buffer.consume(buffer.size());
    ws.read(buffer);
  } while (beast::buffers_to_string(buffer.data()) != request);
  return 0;
}

using AwaitAnswer = std::function<unsigned(Stream&, const std::string& request, const std::string& user_context)>;

void RunClient(int port, const AwaitAnswer& await_answer, int index, Clock::time_point start_measuring,
               Clock::time_point end, ClientResult& result) {
  asio::io_context io;
  Stream ws(io);
  Connect(ws, port);
  for (int sequence = 0; Clock::now() < end; ++sequence) {
    const std::string user_context = "bench-" + std::to_string(index) + "-" + std::to_string(sequence);
    const std::string request = Request(user_context);
    const auto sent = Clock::now();
    ws.write(asio::buffer(request));
    const unsigned status = await_answer(ws, request, user_context);
    if (sent < start_measuring) {
      continue;
    }
    if (status == kRefused) {
      ++result.refused;
    } else if (status == kExpired) {
      ++result.expired;
    } else {
      result.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}

struct Figures {
  double requests_per_second = 0;
  double median_ms = 0;
  double p99_ms = 0;
};

Figures Measure(const char* name, int port, const AwaitAnswer& await_answer, int clients, const Options& options) {
  const auto start_measuring = Clock::now() + std::chrono::seconds(1);
  const auto end = start_measuring + std::chrono::seconds(options.seconds);
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(RunClient, port, std::cref(await_answer), i, start_measuring, end,
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<double> all;
  int refused = 0;
  int expired = 0;
  for (const auto& result : results) {
    all.insert(all.end(), result.round_trips_ms.begin(), result.round_trips_ms.end());
    refused += result.refused;
    expired += result.expired;
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("%-6s clients=%-4d no round trip completed  503=%d  504=%d\n", name, clients, refused, expired);
    return {};
  }
  const auto percentile = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  const Figures figures{static_cast<double>(all.size()) / options.seconds, percentile(0.5), percentile(0.99)};
  std::printf("%-6s clients=%-4d requests/s=%-7.0f median=%.3f ms  p99=%.3f ms  503=%d  504=%d\n", name, clients,
              figures.requests_per_second, figures.median_ms, figures.p99_ms, refused, expired);
  std::fflush(stdout);
  return figures;
}

double ResidentMiB(pid_t pid) { return static_cast<double>(vexa::test::ResidentKiB(pid)) / 1024; }

// Each client sends one large request and awaits its answer; all stay
// connected until every one is answered. Prints the proxy's resident memory
// before, at its peak, a moment after the last answer and once they left.
void MeasureLargeRequests(int port, pid_t proxy, int clients) {
  const double before = ResidentMiB(proxy);
  // Resets the kernel's high-water mark of the proxy's resident memory.
  std::ofstream("/proc/" + std::to_string(proxy) + "/clear_refs") << "5";
  {
    std::vector<asio::io_context> contexts(static_cast<std::size_t>(clients));
    std::vector<std::unique_ptr<Stream>> streams;
    for (auto& context : contexts) {
      streams.push_back(std::make_unique<Stream>(context));
      Connect(*streams.back(), port);
    }
    std::vector<std::thread> threads;
    std::vector<int> refused(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string user_context = "large-" + std::to_string(i);
        streams[i]->write(asio::buffer(vexa::proxy::testing::LargeRequestEnvelope(user_context)));
        refused[i] = AwaitProxyAnswer(*streams[i], user_context) != 0;
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    std::this_thread::sleep_for(kSettle);
    std::printf("memory large-clients=%-4d request=%zu MiB  proxy resident: before=%.1f MiB  peak=%.1f MiB  "
                "answered=%.1f MiB",
                clients, vexa::proxy::WebSocketSession::kMaxPayloadLength / 1024 / 1024, before,
                static_cast<double>(vexa::test::StatusKiB(proxy, "VmHWM")) / 1024, ResidentMiB(proxy));
    const auto unanswered = std::count(refused.begin(), refused.end(), 1);
    if (unanswered > 0) {
      std::printf("  (%td refused or expired)", unanswered);
    }
    for (auto& stream : streams) {
      beast::error_code ignored;
      stream->close(websocket::close_code::normal, ignored);
    }
  }
  std::this_thread::sleep_for(kSettle);
  std::printf("  left=%.1f MiB\n\n", ResidentMiB(proxy));
  std::fflush(stdout);
}

// Proves both ZeroMQ directions carry frames before the clock starts: the
// first frames on a fresh link may be lost until the subscriptions are in.
void WarmUp(int port) {
  asio::io_context io;
  Stream ws(io);
  Connect(ws, port);
  ws.write(asio::buffer(Request("warm-up")));
  AwaitProxyAnswer(ws, "warm-up");
  ws.close(websocket::close_code::normal);
}

// A proxy program running, with a stand-in service behind it that answers
// at once, ready for the load.
class BenchedProxy {
 public:
  explicit BenchedProxy(const std::filesystem::path& program)
      // Time-outs short enough that a request lost while the link comes up
      // is sent again soon; warnings only, as the log would otherwise be
      // measured.
      : harness_(R"("messageTimeoutMillis": 500)", 3, program) {
    harness_.Start();
    drain_ = std::make_unique<vexa::proxy::testing::OutputDrain>(harness_.Process());
    service_ = std::make_unique<vexa::proxy::bench::InstantService>(harness_.GluePort(), harness_.BindPort());
    WarmUp(harness_.WebSocketPort());
  }

  int Port() const { return harness_.WebSocketPort(); }
  pid_t Pid() { return harness_.Process().Pid(); }

 private:
  vexa::proxy::testing::ProxyHarness harness_;
  std::unique_ptr<vexa::proxy::testing::OutputDrain> drain_;
  std::unique_ptr<vexa::proxy::bench::InstantService> service_;
};

const AwaitAnswer kProxyAnswer = [](Stream& ws, const std::string&, const std::string& user_context) {
  return AwaitProxyAnswer(ws, user_context);
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The medians of one program's runs at one client count.
Figures Medians(const std::vector<Figures>& runs) {
  const auto median_of = [&](double Figures::*figure) {
    std::vector<double> values;
    for (const Figures& run : runs) {
      values.push_back(run.*figure);
    }
    return Median(std::move(values));
  };
  return {median_of(&Figures::requests_per_second), median_of(&Figures::median_ms), median_of(&Figures::p99_ms)};
}

// Both programs run side by side and see the same load from the rest of the
// machine: each pair measures one right after the other, the first of the
// pair taking turns.
int RunPaired(const Options& options) {
  BenchedProxy built(VEXA_PROXY_BINARY);
  BenchedProxy against(options.against);
  std::printf("this:  %s\nother: %s\n\n", VEXA_PROXY_BINARY, options.against.c_str());
  for (const int clients : options.client_counts) {
    std::vector<Figures> built_runs;
    std::vector<Figures> against_runs;
    for (int pair = 0; pair < options.pairs; ++pair) {
      const auto run_built = [&] { built_runs.push_back(Measure("this", built.Port(), kProxyAnswer, clients, options)); };
      const auto run_against = [&] {
        against_runs.push_back(Measure("other", against.Port(), kProxyAnswer, clients, options));
      };
      if (pair % 2 == 0) {
        run_built();
        run_against();
      } else {
        run_against();
        run_built();
      }
    }
    const Figures mine = Medians(built_runs);
    const Figures theirs = Medians(against_runs);
    int more_requests = 0;
    int shorter_round_trips = 0;
    for (std::size_t pair = 0; pair < built_runs.size(); ++pair) {
      more_requests += built_runs[pair].requests_per_second >= against_runs[pair].requests_per_second ? 1 : 0;
      shorter_round_trips += built_runs[pair].median_ms <= against_runs[pair].median_ms ? 1 : 0;
    }
    std::printf("medians of %d pairs, clients=%-4d this: requests/s=%.0f median=%.3f ms p99=%.3f ms  other: "
                "requests/s=%.0f median=%.3f ms p99=%.3f ms  this/other: requests/s x%.2f round trip x%.2f  "
                "this as good in requests/s in %d pairs, in round trip in %d\n\n",
                options.pairs, clients, mine.requests_per_second, mine.median_ms, mine.p99_ms,
                theirs.requests_per_second, theirs.median_ms, theirs.p99_ms,
                theirs.requests_per_second > 0 ? mine.requests_per_second / theirs.requests_per_second : 0.0,
                theirs.median_ms > 0 ? mine.median_ms / theirs.median_ms : 0.0, more_requests, shorter_round_trips);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // Every client holds a socket in this process and, for the floors, so does
  // its server side.
  vexa::proxy::platform::RaiseOpenFileLimit();
  if (!options.against.empty()) {
    return RunPaired(options);
  }

  BenchedProxy proxy(VEXA_PROXY_BINARY);
  if (options.large_clients > 0) {
    MeasureLargeRequests(proxy.Port(), proxy.Pid(), options.large_clients);
  }
  const vexa::proxy::bench::RelayServer relay;
  const vexa::proxy::bench::EchoServer echo;

  const AwaitAnswer echo_answer = [](Stream& ws, const std::string& request, const std::string&) {
    return AwaitEcho(ws, request);
  };
  // The three loads of one client count run back to back, so that they see
  // the same load from the rest of the machine.
  for (const int clients : options.client_counts) {
    const Figures through_proxy = Measure("proxy", proxy.Port(), kProxyAnswer, clients, options);
    const Figures floor = Measure("relay", relay.Port(), echo_answer, clients, options);
    Measure("echo", echo.Port(), echo_answer, clients, options);
    if (floor.median_ms > 0 && through_proxy.requests_per_second > 0) {
      std::printf("proxy/relay clients=%-4d round trip x%.2f  throughput x%.2f\n\n", clients,
                  through_proxy.median_ms / floor.median_ms,
                  through_proxy.requests_per_second / floor.requests_per_second);
      std::fflush(stdout);
    }
  }
  return 0;
}

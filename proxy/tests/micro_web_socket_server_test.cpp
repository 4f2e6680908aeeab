#include "micro_web_socket_server.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.h"
#include "free_port.h"
#include "peak_memory.h"
#include "private_namespaces.h"
#include "platform/linux/open_file_limit.h"
#include "status.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/python_ws_client.h"
#include "support/raw_web_socket_client.h"
#include "support/server_end.h"
#include "support/test_support.h"
#include "util.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using vexa::test::FreeTcpPort;
using testing::PythonWsClient;
using testing::RawWebSocketClient;
using Clock = std::chrono::steady_clock;

constexpr char kRefusal[] = "Unable to accept connection request";
// A bound that no test reaches.
constexpr std::chrono::hours kNever{24};
// How long a test waits for what a shortened bound brings about: ample on a
// machine with every core busy.
constexpr std::chrono::milliseconds kBoundWait = 20s;

class MicroWebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddCallback(recorder_.MakeCallback());
    ASSERT_EQ(server_.Start(port_), status::kSuccess);
  }

  // A raw client upgraded with these headers; the connect event when accepted.
  std::optional<EventRecorder::Event> RawConnect(RawWebSocketClient& client,
                                                 const std::vector<std::string>& headers) {
    EXPECT_EQ(client.Upgrade(headers), 101);
    return recorder_.WaitFor("connect");
  }

  int port_ = FreeTcpPort();
  EventRecorder recorder_;
  MicroWebSocketServer server_{ConnectionFilter({"https://app.example.com"})};
};

struct HostOriginCase {
  std::vector<std::string> headers;
  bool accepted;
};

TEST_F(MicroWebSocketServerTest, HostAndOriginRule) {
  const std::string port = std::to_string(port_);
  const std::vector<HostOriginCase> cases = {
      {{"Host: localhost:" + port, "Origin: http://localhost:" + port}, true},
      {{"Host: 127.0.0.1:" + port}, true},
      {{"Host: localhost"}, true},
      {{"Host: 127.0.0.1", "Origin: https://localhost"}, true},
      {{"Host: localhost", "Origin: https://app.example.com"}, true},
      {{"Host: localhost", "Origin: http://127.0.0.1:" + port}, false},
      {{"Host: localhost", "Origin: http://192.168.1.20"}, false},
      {{"Host: localhost", "Origin: null"}, false},
      {{"Host: localhost", "Origin: https://evil.example.com"}, false},
      {{"Host: localhost", "Origin: http://localhost.attacker.example"}, false},
      {{"Host: localhost", "Origin: https://app.example.com:8443"}, false},
      {{"Host: LOCALHOST:" + port}, false},
      {{"Host: localhost.attacker.example"}, false},
      {{"Host: attacker.example:" + port + "?localhost"}, false},
      {{"Host: 127.0.0.1.attacker.example"}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.headers.empty() ? std::string("no headers") : test.headers.front() + " " +
                                                                        test.headers.back());
    RawWebSocketClient client(port_);
    // The upgrade completes either way; a refused client then gets the close.
    ASSERT_EQ(client.Upgrade(test.headers), 101);
    if (test.accepted) {
      const auto connected = recorder_.WaitFor("connect");
      ASSERT_TRUE(connected);
      client.SendClose(1000);
      EXPECT_EQ(client.ReadFrame()->CloseCode(), 1000);
      client.Abort();
      ASSERT_TRUE(recorder_.WaitFor("disconnect"));
    } else {
      const auto frame = client.ReadFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, RawWebSocketClient::kClose);
      EXPECT_EQ(frame->CloseCode(), 1008);
      EXPECT_EQ(frame->CloseReason(), kRefusal);
    }
  }
  // HTTP/1.1 requires a Host header: without one the upgrade itself is refused.
  RawWebSocketClient no_host(port_);
  EXPECT_EQ(no_host.Upgrade({}), 400);
  // Refused clients never reached a callback: only the accepted ones did.
  std::size_t accepted = 0;
  for (const auto& test : cases) {
    accepted += test.accepted ? 1 : 0;
  }
  for (const auto& event : recorder_.Events()) {
    EXPECT_TRUE(event.kind == "connect" || event.kind == "disconnect") << event.kind;
  }
  EXPECT_EQ(recorder_.Events().size(), 2 * accepted);
}

TEST_F(MicroWebSocketServerTest, RefusedLibraryClientSeesTheUpgradeThenThePolicyClose) {
  PythonWsClient client(port_, {.origin = "http://127.0.0.1:" + std::to_string(port_)});
  ASSERT_EQ(client.Next()->kind, "open");
  const auto closed = client.Next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, "closed");
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->bytes, kRefusal);
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST_F(MicroWebSocketServerTest, FramesBothWaysWithALibraryClient) {
  PythonWsClient client(port_);
  ASSERT_EQ(client.Next()->kind, "open");
  const auto connected = recorder_.WaitFor("connect");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->data, "127.0.0.1");
  EXPECT_GT(connected->code, 0);
  EXPECT_EQ(connected->id.size(), 36u);

  // Sent from this thread as soon as the connect callback has run.
  const std::string envelope("\x12\x00\x80\xff", 4);
  ASSERT_EQ(server_.Send(connected->id, envelope), status::kSuccess);
  auto received = client.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->kind, "message");
  EXPECT_EQ(received->type, "binary");
  EXPECT_EQ(received->bytes, envelope);

  ASSERT_EQ(server_.Broadcast("to all"), status::kSuccess);
  received = client.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->type, "binary");
  EXPECT_EQ(received->bytes, "to all");

  client.SendBinary(envelope);
  auto message = recorder_.WaitFor("message");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, connected->id);
  EXPECT_EQ(message->data, envelope);

  // A text frame is taken exactly like a binary one.
  client.SendText("hello");
  message = recorder_.WaitFor("message");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "hello");

  EXPECT_EQ(server_.Send("no-such-connection", "x"), status::kWebSocketUnknownConnection);
}

// How the client ends the TCP connection after its close frame.
enum class ClientEnd { kAfterTheAnswer, kResetAfterTheAnswer, kResetAtOnce };

struct CloseCodeCase {
  int sent;
  int reported;
  std::string reason;
  ClientEnd end = ClientEnd::kAfterTheAnswer;
};

TEST_F(MicroWebSocketServerTest, CloseCodesAsReported) {
  // A client library sends no code that the protocol forbids, so a raw client
  // sends them; the server drops a forbidden code and its reason.
  const std::vector<CloseCodeCase> cases = {
      {1000, 1000, "bye"}, {1001, 1001, "bye"}, {1011, 1011, "bye"}, {3000, 4999, "bye"},
      {4000, 4000, "bye"}, {4999, 4999, "bye"}, {999, 4999, ""},     {2000, 4999, ""},
      {5000, 4999, "bye"},
      // A client that drops the connection once its close is sent still ends with its code.
      {4001, 4001, "bye", ClientEnd::kResetAfterTheAnswer}, {4001, 4001, "bye", ClientEnd::kResetAtOnce}};
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.sent << " " << static_cast<int>(test.end));
    RawWebSocketClient client(port_);
    ASSERT_TRUE(RawConnect(client, {"Host: localhost"}));
    client.SendClose(static_cast<std::uint16_t>(test.sent), "bye");
    // The server answers the close and waits for the client to end the TCP connection.
    if (test.end != ClientEnd::kResetAtOnce) {
      const auto answer = client.ReadFrame();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->opcode, RawWebSocketClient::kClose);
    }
    if (test.end == ClientEnd::kAfterTheAnswer) {
      client.Abort();
    } else {
      client.Reset();
    }
    const auto disconnected = recorder_.WaitFor("disconnect");
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->code, test.reported);
    EXPECT_EQ(disconnected->data, test.reason);
  }
}

TEST_F(MicroWebSocketServerTest, LibraryClientCloseAndAbruptEnd) {
  PythonWsClient polite(port_);
  ASSERT_EQ(polite.Next()->kind, "open");
  ASSERT_TRUE(recorder_.WaitFor("connect"));
  polite.Close(1001);
  auto disconnected = recorder_.WaitFor("disconnect");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->code, 1001);

  PythonWsClient rude(port_);
  ASSERT_EQ(rude.Next()->kind, "open");
  ASSERT_TRUE(recorder_.WaitFor("connect"));
  rude.Abort();
  disconnected = recorder_.WaitFor("disconnect");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->code, 1006);
}

TEST_F(MicroWebSocketServerTest, MessagesUpToSixteenMebibytes) {
  RawWebSocketClient client(port_);
  ASSERT_TRUE(RawConnect(client, {"Host: localhost"}));
  const std::string largest(16 * 1024 * 1024, 'v');
  client.SendFrame(RawWebSocketClient::kBinary, largest);
  const auto message = recorder_.WaitFor("message", 60s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data.size(), largest.size());

  // One byte more is refused as soon as the frame header announces it.
  client.SendFrame(RawWebSocketClient::kBinary, "vvvv", largest.size() + 1);
  const auto frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, RawWebSocketClient::kClose);
  EXPECT_EQ(frame->CloseCode(), 1009);
  client.Abort();
  const auto disconnected = recorder_.WaitFor("disconnect");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->code, 1009);
  EXPECT_FALSE(recorder_.WaitFor("message", 100ms));
}

// Clients that read nothing keep a broadcast waiting for each of them: it is
// held once for all, so that many slow clients cost the proxy one copy of a
// large event, not one each.
TEST_F(MicroWebSocketServerTest, ABroadcastIsHeldOnceForAllClients) {
  constexpr int kClients = 16;
  // More than the socket buffers take, so that no write completes.
  const std::string message(8 * 1024 * 1024, 'm');
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>(port_));
    ASSERT_TRUE(RawConnect(*clients.back(), {"Host: localhost"}));
  }
  // What one copy of the message costs this process, its sanitizer's shadow
  // memory included; it is kept so that the broadcast cannot reuse its pages.
  std::shared_ptr<const std::string> copy;
  const vexa::test::PeakMemory copying;
  copy = std::make_shared<const std::string>(message);
  const long one_copy = copying.RiseKiB();
  ASSERT_GT(one_copy, static_cast<long>(message.size() / 1024 / 2)) << "the resident memory does not show a copy";

  const vexa::test::PeakMemory broadcasting;
  ASSERT_EQ(server_.Broadcast(message), status::kSuccess);
  EXPECT_LT(broadcasting.RiseKiB(), 4 * one_copy)
      << "a broadcast to " << kClients << " clients cost " << broadcasting.RiseKiB() << " KiB, one copy "
      << one_copy << " KiB";
}

// The caller may free its text as soon as a call returns: each client still
// gets every message as it was at the call, in the order of the calls.
TEST_F(MicroWebSocketServerTest, EachMessageArrivesAsItWasAtItsCallInTheOrderOfTheCalls) {
  constexpr int kMessages = 2000;
  // Longer than a string keeps in place, so that freeing it frees memory.
  const auto text_of = [](int i) { return std::string(64 + i % 64, static_cast<char>('a' + i % 26)); };
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  std::string id;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>(port_));
    const auto connected = RawConnect(*clients.back(), {"Host: localhost"});
    ASSERT_TRUE(connected);
    id = connected->id;
  }
  for (int i = 0; i < kMessages; ++i) {
    auto text = std::make_unique<std::string>(text_of(i));
    ASSERT_EQ(i % 3 == 0 ? server_.Broadcast(*text) : server_.Send(id, *text), status::kSuccess) << i;
    text->assign(text->size(), '#');
    text.reset();
  }
  std::vector<std::string> received[2];
  for (int c = 0; c < 2; ++c) {
    const int expected = c == 0 ? (kMessages + 2) / 3 : kMessages;
    while (static_cast<int>(received[c].size()) < expected) {
      const auto frame = clients[c]->ReadFrame(kBoundWait);
      ASSERT_TRUE(frame) << "client " << c << " awaited message " << received[c].size() + 1 << " of " << expected;
      received[c].push_back(frame->payload);
    }
  }
  for (int i = 0, first = 0; i < kMessages; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(received[0][first++], text_of(i)) << "broadcast " << i;
    }
    EXPECT_EQ(received[1][i], text_of(i)) << "call " << i;
  }
}

// Lowers the process's soft limit of open files, and restores it when destroyed.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Takes every file the process may still open but one, under a soft limit
// of open files lowered a little above those open, so that few are taken;
// gives them back and restores the limit when destroyed.
class AllFilesButOneTaken {
 public:
  AllFilesButOneTaken() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(fd);
    }
    ::close(taken_.back());
    taken_.pop_back();
  }
  ~AllFilesButOneTaken() {
    for (const int fd : taken_) {
      ::close(fd);
    }
  }
  AllFilesButOneTaken(const AllFilesButOneTaken&) = delete;
  AllFilesButOneTaken& operator=(const AllFilesButOneTaken&) = delete;

 private:
  LoweredFileLimit limit_{platform::CountOpenFiles().count + 16};
  std::vector<int> taken_;
};

// Clients alone never take the last file, but something else may (a link
// that accepts many connections): accepting then pauses instead of trying
// again at once, says so once, tries again after pauses that grow to a
// second, and says how often it failed once an accept succeeds.
TEST_F(MicroWebSocketServerTest, AnAcceptWithoutAFreeFileIsTriedAgainAfterPausesThatGrow) {
  constexpr char kPaused[] = "[MicroWebSocketServer::Accept] Unable to accept connections: Too many open files.";
  constexpr char kResumed[] = "[MicroWebSocketServer::Accept] Accepting connections again after ";
  testing::LogCapture capture;
  // A build with UndefinedBehaviorSanitizer checks the type of each object
  // the first time code calls into it, through a pipe, which it cannot make
  // without a free file: a client comes and goes before, and the server's
  // end of its connection is closed, as its session ends after the report.
  const std::size_t open = platform::CountOpenFiles().count;
  {
    RawWebSocketClient first(port_);
    ASSERT_TRUE(RawConnect(first, {"Host: localhost"}));
  }
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  ASSERT_TRUE(vexa::test::WaitUntil([open] { return platform::CountOpenFiles().count <= open; }, kBoundWait))
      << "the server kept the connection of a client that left";
  // The log, read while no file is free.
  std::ifstream log(testing::LogCapture::LogFile());
  log.seekg(static_cast<std::streamoff>(std::filesystem::file_size(testing::LogCapture::LogFile())));
  std::string logged;
  const auto paused = [&] {
    log.clear();
    logged.append(std::istreambuf_iterator<char>(log), {});
    return logged.find(kPaused) != std::string::npos;
  };

  const auto starved = std::chrono::steady_clock::now();
  std::unique_ptr<RawWebSocketClient> client;
  {
    const AllFilesButOneTaken taken;
    // The client takes the last free file; the server's accept finds none.
    client = std::make_unique<RawWebSocketClient>(port_);
    client->SendUpgradeRequest({"Host: localhost"});
    ASSERT_TRUE(vexa::test::WaitUntil(paused, kBoundWait)) << "the server did not log that it could not accept";
    // A few attempts more.
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_TRUE(recorder_.WaitFor("connect", kBoundWait)) << "the client was not accepted once files were free";
  const auto run = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - starved);
  EXPECT_EQ(capture.Count(kPaused), 1u);
  ASSERT_EQ(capture.Count(kResumed), 1u);
  // Pauses that grow to a second: a few attempts, and one a second after.
  for (const std::string& line : capture.Lines()) {
    if (const auto at = line.find(kResumed); at != std::string::npos) {
      const int attempts = std::stoi(line.substr(at + std::string_view(kResumed).size()));
      EXPECT_GT(attempts, 0);
      EXPECT_LE(attempts, 10 + 2 * run.count()) << "failed attempts in " << run.count() << " s";
    }
  }
}

TEST_F(MicroWebSocketServerTest, StopClosesEveryClientAndReportsEachOnce) {
  PythonWsClient first(port_);
  PythonWsClient second(port_);
  ASSERT_EQ(first.Next()->kind, "open");
  ASSERT_EQ(second.Next()->kind, "open");
  ASSERT_TRUE(recorder_.WaitFor("connect"));
  ASSERT_TRUE(recorder_.WaitFor("connect"));
  // A client still in its HTTP phase and one that never answers a close.
  RawWebSocketClient half_open(port_);
  RawWebSocketClient deaf(port_);
  ASSERT_TRUE(RawConnect(deaf, {"Host: localhost"}));

  ASSERT_EQ(server_.Stop(), status::kSuccess);
  std::vector<int> codes;
  for (const auto& event : recorder_.Events()) {
    if (event.kind == "disconnect") {
      codes.push_back(event.code);
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{1000, 1000, 1000}));

  for (PythonWsClient* client : {&first, &second}) {
    const auto closed = client->Next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, "closed");
    EXPECT_EQ(closed->code, 1000);
  }
  const auto frame = deaf.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->CloseCode(), 1000);
  EXPECT_TRUE(half_open.WaitForEnd());
  EXPECT_EQ(server_.Stop(), status::kWebSocketNotStarted);
  EXPECT_EQ(server_.Broadcast("x"), status::kWebSocketNotStarted);
}

TEST_F(MicroWebSocketServerTest, SendersNeverHangWhileTheServerStops) {
  RawWebSocketClient client(port_);
  const auto connected = RawConnect(client, {"Host: localhost"});
  ASSERT_TRUE(connected);
  std::atomic<bool> stopped{false};
  std::vector<int> results;
  std::thread sender([&] {
    while (!stopped) {
      results.push_back(server_.Send(connected->id, "frame"));
    }
    results.push_back(server_.Send(connected->id, "frame"));
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_.Stop(), status::kSuccess);
  stopped = true;
  sender.join();
  EXPECT_EQ(results.back(), status::kWebSocketNotStarted);
  for (const int result : results) {
    EXPECT_TRUE(result == status::kSuccess || result == status::kWebSocketUnknownConnection ||
                result == status::kWebSocketNotStarted)
        << result;
  }
}

TEST_F(MicroWebSocketServerTest, BroadcastWithoutClientsAndDuplicateCallbacks) {
  EXPECT_EQ(server_.Broadcast("x"), status::kWebSocketNoClients);
  EXPECT_EQ(server_.Start(port_), status::kWebSocketAlreadyStarted);

  EventRecorder second;
  const auto callback = second.MakeCallback();
  server_.AddCallback(callback);
  server_.AddCallback(callback);  // same id: ignored
  RawWebSocketClient client(port_);
  ASSERT_TRUE(RawConnect(client, {"Host: localhost"}));
  ASSERT_TRUE(second.WaitFor("connect"));
  server_.RemoveCallback(callback.id);
  client.SendFrame(RawWebSocketClient::kBinary, "after removal");
  ASSERT_TRUE(recorder_.WaitFor("message"));
  EXPECT_EQ(second.Events().size(), 1u);
}

// Stands in for a user of the server that has yet to handle the clients'
// messages: keeps each message it gets until the test lets go of it, so that
// the server holds the client back meanwhile. When destroyed, it leaves the
// server's callbacks and lets go of what it keeps.
class MessageKeeper {
 public:
  explicit MessageKeeper(WebSocketServer& server) : server_(server) {
    WebSocketServer::Callback callback(
        [this](const std::string& id, const std::shared_ptr<const std::string>& message) {
          {
            std::lock_guard lock(mutex_);
            kept_.emplace_back(id, message);
          }
          changed_.notify_all();
        },
        nullptr, nullptr, nullptr);
    callback_id_ = callback.id;
    server_.AddCallback(std::move(callback));
  }
  ~MessageKeeper() {
    server_.RemoveCallback(callback_id_);
    LetGoOfAll();
  }

  MessageKeeper(const MessageKeeper&) = delete;
  MessageKeeper& operator=(const MessageKeeper&) = delete;

  // Lets go of the oldest message kept from client `id`, once one is kept;
  // whether one was within the bound. The callbacks registered before this
  // one hear of a message first.
  bool LetGoOfOldestFrom(const std::string& id) {
    std::unique_lock lock(mutex_);
    const auto from_client = [&](const auto& kept) { return kept.first == id; };
    if (!changed_.wait_for(lock, kBoundWait,
                           [&] { return std::find_if(kept_.begin(), kept_.end(), from_client) != kept_.end(); })) {
      return false;
    }
    kept_.erase(std::find_if(kept_.begin(), kept_.end(), from_client));
    return true;
  }

  void LetGoOfAll() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  WebSocketServer& server_;
  int callback_id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> kept_;
};

// Frames that a client sends in one go, so that they wait in the server's
// socket together: `count` binary messages, "message 0" and on, up to ten.
std::string NumberedMessages(int count) {
  std::string frames;
  for (int i = 0; i < count; ++i) {
    frames += RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, "message " + std::to_string(i));
  }
  return frames;
}

// Room for one of NumberedMessages' messages handed on, and no more.
constexpr std::size_t kRoomForOneMessage = WebSocketSession::CountedBytes(std::char_traits<char>::length("message 0"));

// A server whose bounds on one client each test shortens as it needs.
class ClientBoundsTest : public ::testing::Test {
 protected:
  void Start(const WebSocketSession::Limits& limits,
             std::size_t max_handed_on_bytes = MicroWebSocketServer::kMaxHandedOnBytes,
             const ClientLineBudget::Limits& client_lines = MicroWebSocketServer::kClientLines) {
    server_ = std::make_unique<MicroWebSocketServer>(ConnectionFilter{}, limits, CapacityPauseLog::kQuietInterval,
                                                     max_handed_on_bytes, client_lines);
    server_->AddCallback(recorder_.MakeCallback());
    ASSERT_EQ(server_->Start(port_), status::kSuccess);
  }

  // The connection id of an accepted client.
  std::string Connect(RawWebSocketClient& client) {
    if (client.Upgrade({"Host: localhost"}) != 101) {
      throw std::runtime_error("the upgrade failed");
    }
    const auto connected = recorder_.WaitFor("connect");
    if (!connected) {
      throw std::runtime_error("the server did not report the connection");
    }
    return connected->id;
  }

  // The server's report of the end of connection `id`, the ends of others
  // passed over; `meanwhile` runs every tenth of a second of the wait.
  std::optional<EventRecorder::Event> WaitForEndOf(const std::string& id, const std::function<void()>& meanwhile) {
    const vexa::test::Deadline deadline(kBoundWait);
    while (!deadline.Passed()) {
      if (auto disconnected = recorder_.WaitFor("disconnect", std::min<std::chrono::milliseconds>(100ms, deadline.Left()));
          disconnected && disconnected->id == id) {
        return disconnected;
      }
      meanwhile();
    }
    return std::nullopt;
  }

  // Whether the server logs, within the bound, that client `id` waits for
  // room to hand its message on.
  bool WaitsForRoom(const testing::LogCapture& capture, const std::string& id) {
    return vexa::test::WaitUntil(
        [&] {
          return capture.Count("[MicroWebSocketServer::OnMessageWaiting] Client " + id + " waits to hand on") == 1;
        },
        kBoundWait);
  }

  // The server reports that the client's connection ended without a close frame.
  void ExpectAbnormalEndReported(const std::string& id) {
    const auto disconnected = recorder_.WaitFor("disconnect", kBoundWait);
    ASSERT_TRUE(disconnected) << "the server did not report the end";
    EXPECT_EQ(disconnected->id, id);
    EXPECT_EQ(disconnected->code, 1006);
  }

  int port_ = FreeTcpPort();
  EventRecorder recorder_;
  std::unique_ptr<MicroWebSocketServer> server_;
};

TEST_F(ClientBoundsTest, AClientThatDoesNotCompleteItsUpgradeIsDroppedAtTheHandshakeTimeOut) {
  // What the proxy runs with.
  EXPECT_EQ(WebSocketSession::Limits{}.handshake_timeout, 30s);
  Start({.handshake_timeout = 300ms, .idle_timeout = kNever, .write_timeout = kNever});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing", ""},
      {"half a request line", "GET / HT"},
      {"half the headers", "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    RawWebSocketClient client(port_);
    client.SendRaw(bytes);
    EXPECT_TRUE(client.WaitForEnd(kBoundWait)) << "the client was not dropped";
  }
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST_F(ClientBoundsTest, AClientThatAnswersNoPingIsDropped) {
  // What the proxy runs with: pinged at 30 s, dropped at a minute.
  EXPECT_EQ(WebSocketSession::Limits{}.idle_timeout, 60s);
  testing::LogCapture capture;
  Start({.idle_timeout = 1s, .write_timeout = kNever});
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  const auto ping = client.ReadFrame(kBoundWait);
  ASSERT_TRUE(ping) << "no ping came";
  EXPECT_EQ(ping->opcode, RawWebSocketClient::kPing);
  EXPECT_TRUE(client.WaitForEnd(kBoundWait)) << "the client was not dropped";
  ExpectAbnormalEndReported(id);
  // The client read the ping: what it takes is not known, as its receive
  // buffer had room.
  EXPECT_EQ(capture.Count("[WebSocketSession::OnIdleCheck] Client " + id +
                          " sent nothing and did not answer a ping within 500 ms. Closing the connection."),
            1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
}

TEST_F(ClientBoundsTest, AClientThatAnswersPingsStaysHoweverLongItIsIdle) {
  // Each pong must come within half the time-out: ample on a busy machine.
  Start({.idle_timeout = 6s, .write_timeout = kNever});
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  const auto next_answering_pings = [&client] {
    auto frame = client.ReadFrame(kBoundWait);
    while (frame && frame->opcode == RawWebSocketClient::kPing) {
      client.SendFrame(RawWebSocketClient::kPong, frame->payload);
      frame = client.ReadFrame(kBoundWait);
    }
    return frame;
  };
  // The third ping comes one and a half time-outs after the connection
  // opened, all of which the client spent sending nothing but pongs.
  for (int ping = 1; ping <= 3; ++ping) {
    const auto frame = client.ReadFrame(kBoundWait);
    ASSERT_TRUE(frame) << "ping " << ping << " did not come";
    ASSERT_EQ(frame->opcode, RawWebSocketClient::kPing);
    client.SendFrame(RawWebSocketClient::kPong, frame->payload);
  }
  ASSERT_EQ(server_->Send(id, "still connected"), status::kSuccess);
  const auto frame = next_answering_pings();
  ASSERT_TRUE(frame) << "the connection ended";
  EXPECT_EQ(frame->payload, "still connected");
  EXPECT_FALSE(recorder_.WaitFor("disconnect", 0ms));
}

constexpr std::size_t kBacklogMessageBytes = 64 * 1024;
// A receive buffer that does not grow: what the client has yet to read waits
// on the server's side, where the server can see it leave.
constexpr int kSmallReceiveBuffer = 64 * 1024;

// A backlog for a client that reads it at a steady pace, a message and then
// a pause at a time, for longer than the bound under test.
struct Backlog {
  std::size_t messages;
  std::chrono::milliseconds pause;
};

// Reads the backlog, answering every ping it reaches; the messages it read
// before the connection ended.
std::size_t ReadSlowly(RawWebSocketClient& client, const Backlog& backlog) {
  std::size_t read = 0;
  while (read < backlog.messages) {
    const auto frame = client.ReadFrame(kBoundWait);
    if (!frame || frame->opcode == RawWebSocketClient::kClose) {
      break;
    }
    if (frame->opcode == RawWebSocketClient::kPing) {
      client.SendFrame(RawWebSocketClient::kPong, frame->payload);
      continue;
    }
    ++read;
    std::this_thread::sleep_for(backlog.pause);
  }
  return read;
}

// Each case shortens one bound to a fraction of the backlog's reading time
// and puts the other out of reach.
struct SteadyReaderCase {
  const char* what;
  WebSocketSession::Limits limits;
  Backlog backlog;
};

TEST_F(ClientBoundsTest, AClientThatReadsALongBacklogSteadilyStays) {
  const std::vector<SteadyReaderCase> cases = {
      // Taking what it is sent is a sign of life: a client that reads needs no
      // ping, though it has nothing to say. 8 MiB, more than the socket
      // buffers of both ends hold, in about 7 s: the client's full receive
      // buffer makes room only as it reads.
      {"idle time-out, writes completing", {.idle_timeout = 4s, .write_timeout = kNever}, {128, 50ms}},
      // 3 MiB, which the socket buffers take at once, in about 5 s: no write
      // is left to complete, but the bytes waiting in the server's socket
      // enter the client's full buffer only as it reads. A ping would wait
      // behind them for seconds.
      {"idle time-out, the socket buffers emptying", {.idle_timeout = 4s, .write_timeout = kNever}, {48, 100ms}},
      // The client makes room in its full buffer many times per write
      // time-out, though the writes of the whole backlog take longer.
      {"write time-out", {.idle_timeout = kNever, .write_timeout = 4s}, {128, 50ms}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    testing::LogCapture capture;
    Start(test.limits);
    {
      RawWebSocketClient client(port_, kSmallReceiveBuffer);
      const std::string id = Connect(client);
      for (std::size_t i = 0; i < test.backlog.messages; ++i) {
        ASSERT_EQ(server_->Send(id, std::string(kBacklogMessageBytes, 'b')), status::kSuccess);
      }
      EXPECT_EQ(ReadSlowly(client, test.backlog), test.backlog.messages) << "the connection ended";
      EXPECT_EQ(capture.Count("Client " + id), 0u) << "the client was dropped";
      client.SendClose(4000);
    }
    // The client's own end, not a drop.
    const auto disconnected = recorder_.WaitFor("disconnect", kBoundWait);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->code, 4000) << "the client was cut";
  }
}

// A client that reads slowly, through a burst larger than what both ends'
// buffers hold, is judged by what its program takes, not by how long one
// message takes: a message waits for a third of the server's 4 MiB send
// buffer to drain, over 5 s at this client's pace, longer than the write
// time-out. The client makes room in its full receive buffer every quarter of
// a second, and stays for several time-outs and gets every message in order.
// Once it stops reading in the middle of the burst it is dropped at the
// time-out from its last read, with one line. A pause of the reading thread
// of up to about 3 s on a loaded machine leaves the verdict as it is.
TEST_F(ClientBoundsTest, AClientReadingSlowlyStaysWhileItReadsAndIsDroppedOnceItStops) {
  constexpr std::chrono::milliseconds kWrite = 4s;
  testing::LogCapture capture;
  Start({.idle_timeout = kNever, .write_timeout = kWrite});
  RawWebSocketClient client(port_, kSmallReceiveBuffer);
  const std::string id = Connect(client);
  // 4.4 MiB read in about 18 s, and as much again that waits behind it.
  constexpr int kRead = 70;
  constexpr int kSent = 2 * kRead;
  const auto message = [](int index) {
    std::string bytes = std::to_string(index) + ' ';
    bytes.resize(kBacklogMessageBytes, 'r');
    return bytes;
  };
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(server_->Send(id, message(i)), status::kSuccess);
  }
  Clock::time_point last_read;
  for (int i = 0; i < kRead; ++i) {
    // Taken before the read, so that the drop is measured from no later
    // than the last room the client made.
    last_read = Clock::now();
    const auto frame = client.ReadFrame(kBoundWait);
    ASSERT_TRUE(frame && frame->opcode == RawWebSocketClient::kBinary) << "the connection ended at message " << i;
    ASSERT_EQ(frame->payload, message(i));
    ASSERT_EQ(capture.Count("Client " + id), 0u) << "the client was dropped while it read, at message " << i;
    std::this_thread::sleep_for(250ms);
  }

  ExpectAbnormalEndReported(id);
  const auto dropped_after = Clock::now() - last_read;
  EXPECT_GE(dropped_after, kWrite) << "dropped before the time-out";
  // A reading every quarter time-out finds it quiet; the rest is slack for a
  // loaded machine.
  EXPECT_LT(dropped_after, 2 * kWrite) << "dropped only after "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count()
                                       << " ms";
  EXPECT_EQ(capture.Count("[WebSocketSession::OnWriteCheck] Client " + id +
                          " took nothing for 4000 ms while its receive buffer was full: "),
            1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
}

// A client whose library empties the socket into a buffer of its own and
// hands its program messages from there takes a chunk of what waits for it
// now and then, and nothing in between: through a burst its receive buffer
// stays full, and the ping waits behind the burst. Each chunk shows, however
// the stalled connection looked before it, so the client stays past several
// idle time-outs; once it takes no more, it is dropped at the idle time-out
// with one line, which can tell that it took nothing as its buffer stayed
// full. The chunks come at half the idle time-out: a pause of the taking
// thread of up to about 3 s on a loaded machine leaves the verdict as it is.
TEST_F(ClientBoundsTest, AClientTakingAChunkNowAndThenThroughABurstStaysUntilItStops) {
  constexpr std::chrono::milliseconds kIdle = 8s;
  constexpr std::chrono::milliseconds kBetweenChunks = kIdle / 2;
  // Three idle time-outs.
  constexpr int kChunks = 6;
  testing::LogCapture capture;
  Start({.idle_timeout = kIdle, .write_timeout = kNever});
  RawWebSocketClient client(port_, kSmallReceiveBuffer);
  const std::string id = Connect(client);
  // 4 MiB, of which the chunks take well under half.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(server_->Send(id, std::string(kBacklogMessageBytes, 'c')), status::kSuccess);
  }
  Clock::time_point last_chunk;
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    std::this_thread::sleep_for(kBetweenChunks);
    ASSERT_EQ(capture.Count("Client " + id), 0u) << "the client was dropped before chunk " << chunk;
    // Taken before the chunk, so that the drop is measured from no later
    // than the last.
    last_chunk = Clock::now();
    ASSERT_GT(client.TakeWaiting(2 * kSmallReceiveBuffer), 0u) << "nothing waited for chunk " << chunk;
  }

  ExpectAbnormalEndReported(id);
  const auto dropped_after = Clock::now() - last_chunk;
  EXPECT_GE(dropped_after, kIdle) << "dropped before the idle time-out";
  // The rest is slack for a loaded machine.
  EXPECT_LT(dropped_after, 2 * kIdle) << "dropped only after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count()
                                      << " ms";
  EXPECT_EQ(capture.Count("[WebSocketSession::OnIdleCheck] Client " + id +
                          " took nothing while its receive buffer was full, sent nothing and did not answer a ping "
                          "within 4000 ms. Closing the connection."),
            1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
}

// The smallest receive buffer the kernel allows. A client with it that reads
// a little of what arrives every few milliseconds keeps the connection from
// stalling from one reading to the next: a segment is in flight at each, and
// some is acknowledged between any two, so what its program takes does not
// show as taken.
constexpr int kSmallestReceiveBuffer = 1;

// Past the write time-out, a client whose kernel still acknowledges what is
// written to it stays: here a reader of the largest message that takes at
// most 4 KiB every 20 ms, longer than several time-outs. Once it stops
// reading, its buffer is full at once, its kernel acknowledges no more, and
// it is dropped at the next check. A check every 2 s: a pause of the
// reading thread shorter than that leaves the verdict as it is.
TEST_F(ClientBoundsTest, PastTheWriteTimeOutAClientWhoseKernelStillTakesStays) {
  constexpr std::chrono::milliseconds kWrite = 8s;
  testing::LogCapture capture;
  Start({.idle_timeout = kNever, .write_timeout = kWrite});
  RawWebSocketClient client(port_, kSmallestReceiveBuffer);
  const std::string id = Connect(client);
  ASSERT_EQ(server_->Send(id, std::string(WebSocketSession::kMaxPayloadLength, 'k')), status::kSuccess);
  // Two and a half time-outs.
  const vexa::test::Deadline reading(kWrite * 5 / 2);
  std::size_t taken = 0;
  while (!reading.Passed() && capture.Count("Client " + id) == 0) {
    taken += client.TakeWaiting(4 * 1024);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(capture.Count("Client " + id), 0u) << "the client was dropped while it read, after " << taken << " bytes";
  ASSERT_LT(taken, WebSocketSession::kMaxPayloadLength) << "the whole message was read: no write waited";

  ExpectAbnormalEndReported(id);
  EXPECT_EQ(capture.Count("[WebSocketSession::OnWriteCheck] Client " + id + " took nothing for 8000 ms"), 1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
}

// A client sends no pong while a message of its own is on its way, but that
// message's bytes show it alive, however long it takes them to arrive.
TEST_F(ClientBoundsTest, AClientSendingALargeMessageSlowlyStays) {
  testing::LogCapture capture;
  Start({.idle_timeout = 4s, .write_timeout = kNever});
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  const std::string message(128 * 1024, 'u');
  const std::string frame = RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, message);
  // About 6 s, one and a half idle time-outs, a kibibyte at a time; the
  // client reads none of the pings.
  constexpr std::size_t kPiece = 1024;
  for (std::size_t sent = 0; sent < frame.size(); sent += kPiece) {
    client.SendRaw(std::string_view(frame).substr(sent, kPiece));
    std::this_thread::sleep_for(45ms);
  }
  const auto received = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(received) << "the message was not handed on";
  EXPECT_EQ(received->data, message);
  EXPECT_EQ(capture.Count("Client " + id), 0u) << "the client was dropped";
  EXPECT_FALSE(recorder_.WaitFor("disconnect", 0ms));
}

// Sends a message to every client every second from a thread of its own, as
// the service's heartbeat and its events reach clients, until destroyed.
class EverySecond {
 public:
  EverySecond(MicroWebSocketServer& server, std::string message)
      : thread_([this, &server, message = std::move(message)] {
          std::unique_lock lock(mutex_);
          while (!stopping_changed_.wait_for(lock, 1s, [this] { return stopping_; })) {
            server.Broadcast(message);
          }
        }) {}
  ~EverySecond() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopping_changed_.notify_all();
    thread_.join();
  }

  EverySecond(const EverySecond&) = delete;
  EverySecond& operator=(const EverySecond&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

struct StoppedClientCase {
  const char* what;
  // Bytes of the message sent every second, if any.
  std::optional<std::size_t> every_second;
  // What the drop's line says was seen, where the case decides it: a buffer
  // with room tells nothing of what the program took.
  const char* seen;
};

// A client program stopped where it is (suspended, or deadlocked) sends
// nothing and takes nothing, while its kernel still takes what is written to
// it as long as its buffer has room: it is dropped at the idle time-out and
// its ping, whatever the server sends meanwhile, with its one line. A client
// beside it whose program runs answers the pings and stays. Its program
// writes every message it takes to the test, which reads them all as they
// come, so that the program never waits for the test; it has half the idle
// time-out to answer a ping, ample on a loaded machine.
TEST_F(ClientBoundsTest, AStoppedClientIsDroppedWhateverTheServerSends) {
  constexpr std::chrono::milliseconds kIdle = 6s;
  const std::vector<StoppedClientCase> cases = {
      {"nothing sent", std::nullopt, " sent nothing and did not answer a ping"},
      // A small message, as the service's heartbeat, which the client's
      // buffer takes for days.
      {"a heartbeat every second", 64, " sent nothing and did not answer a ping"},
      // Events that fill the client's buffer within a second or two, or
      // within more where its kernel grew it while the program read.
      {"an event of 256 KiB every second", 256 * 1024, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    testing::LogCapture capture;
    Start({.idle_timeout = kIdle, .write_timeout = kNever});
    PythonWsClient stopped(port_);
    ASSERT_EQ(stopped.Next()->kind, "open");
    const auto stopped_connect = recorder_.WaitFor("connect");
    ASSERT_TRUE(stopped_connect);
    PythonWsClient live(port_);
    ASSERT_EQ(live.Next()->kind, "open");
    const auto live_connect = recorder_.WaitFor("connect");
    ASSERT_TRUE(live_connect);
    std::optional<EverySecond> sender;
    if (test.every_second) {
      sender.emplace(*server_, std::string(*test.every_second, 's'));
      // Its program took what it was sent until now.
      const auto first = stopped.Next(kBoundWait);
      ASSERT_TRUE(first && first->kind == "message") << "the client to stop received nothing";
    }
    stopped.Signal(SIGSTOP);
    const auto stop = Clock::now();

    bool live_ended = false;
    const auto disconnected = WaitForEndOf(stopped_connect->id, [&] {
      while (const auto received = live.Next(0ms)) {
        live_ended = live_ended || received->kind != "message";
      }
    });
    ASSERT_TRUE(disconnected) << "the stopped client was not dropped";
    const auto dropped_after = Clock::now() - stop;
    EXPECT_EQ(disconnected->code, 1006);
    EXPECT_FALSE(live_ended) << "the running client's connection ended";
    // The idle time-out from the reading after the stop; the rest is slack
    // for a loaded machine.
    EXPECT_LT(dropped_after, 2 * kIdle) << "dropped only after "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count()
                                        << " ms";
    EXPECT_EQ(capture.Count("[WebSocketSession::OnIdleCheck] Client " + stopped_connect->id + test.seen),
              1u);
    EXPECT_EQ(capture.Count("did not answer a ping within 3000 ms. Closing the connection."), 1u);
    EXPECT_EQ(capture.Count("Client " + stopped_connect->id), 1u) << "more than one line for one drop";

    ASSERT_EQ(server_->Send(live_connect->id, "still here"), status::kSuccess);
    std::optional<PythonWsClient::Received> received;
    do {
      received = live.Next(kBoundWait);
    } while (received && received->kind == "message" && received->bytes != "still here");
    ASSERT_TRUE(received && received->kind == "message") << "the running client was not served";
    EXPECT_EQ(capture.Count("Client " + live_connect->id), 0u) << "the running client was dropped";
  }
}

// A client is pinged half the idle time-out after its last sign of life,
// and dropped at the whole of it: also when it went quiet just after a
// check, which a check every half idle time-out would see only
// at the one after next.
TEST_F(ClientBoundsTest, AQuietClientIsPingedAtHalfTheIdleTimeOutAndDroppedAtTheWhole) {
  constexpr std::chrono::milliseconds kIdle = 8s;
  const struct {
    const char* what;
    // After the start of the upgrade, when the client sends a frame; it is
    // quiet from the last one on.
    std::vector<std::chrono::milliseconds> frames_after;
  } cases[] = {
      {"silent from the start", {}},
      {"quiet after a frame just past half the idle time-out", {kIdle * 3 / 10, kIdle * 11 / 20}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Start({.idle_timeout = kIdle, .write_timeout = kNever});
    RawWebSocketClient client(port_);
    // Taken before the connection opens, so that the times below are no
    // shorter than the server's; on a loaded machine only longer.
    auto quiet_from = Clock::now();
    const auto upgrading = quiet_from;
    const std::string id = Connect(client);
    for (const auto after : test.frames_after) {
      std::this_thread::sleep_until(upgrading + after);
      quiet_from = Clock::now();
      client.SendFrame(RawWebSocketClient::kText, "still here");
    }
    const auto ping = client.ReadFrame(kBoundWait);
    const auto pinged_after = Clock::now() - quiet_from;
    ASSERT_TRUE(ping) << "no ping came";
    EXPECT_EQ(ping->opcode, RawWebSocketClient::kPing);
    ASSERT_TRUE(client.WaitForEnd(kBoundWait)) << "the client was not dropped";
    const auto dropped_after = Clock::now() - quiet_from;
    // The ping comes half the time-out after the last sign, and a reading's
    // interval at most later, the drop the whole time-out after it. The upper
    // bounds leave a loaded machine 2 s and 3 s beyond that; a ping at the
    // whole time-out, or one counted from checks every half time-out (7.6 s
    // after the frame here), still fails them. That the drop comes at the
    // reading that completes the time-out, not one later, the watch's own
    // tests show.
    EXPECT_GT(pinged_after, kIdle * 2 / 5);
    EXPECT_LT(pinged_after, kIdle * 7 / 8);
    EXPECT_GT(dropped_after, kIdle * 9 / 10);
    EXPECT_LT(dropped_after, kIdle * 3 / 2);
    ExpectAbnormalEndReported(id);
  }
}

// A client of the websockets library whose program takes 60 messages a
// second, through a burst larger than what the buffers of both ends take:
// the ping waits behind the burst for longer than half the idle time-out,
// but each message the program takes makes room that its kernel
// acknowledges. The burst's end, which waits in the client's own buffers
// once the server has nothing left to send, shows no reading: the client
// must reach and answer the ping within the idle time-out, while what both
// ends' buffers hold (the ping's wait) takes it longer than half of it.
// The kernel grows a receive buffer by its own measure, up to tcp_rmem's
// maximum; this client's grew to 9 MiB under a slowed server, nine seconds
// of its reading. The time-out here is a tenth of the proxy's, so the
// client's buffer is fixed at 2 MiB (the kernel doubles the 1 MiB asked),
// under a tenth of the largest it may grow to here.
TEST_F(ClientBoundsTest, AWebSocketsClientTakingSixtyMessagesASecondStays) {
  testing::LogCapture capture;
  Start({.idle_timeout = 6s, .write_timeout = kNever});
  PythonWsClient client(port_, {.messages_per_second = 60, .receive_buffer_bytes = 1024 * 1024});
  ASSERT_EQ(client.Next()->kind, "open");
  const auto connected = recorder_.WaitFor("connect");
  ASSERT_TRUE(connected);
  // About 12 s of the program's time: three idle time-outs.
  constexpr int kMessages = 720;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(server_->Send(connected->id, std::string(16 * 1024, 'p')), status::kSuccess);
  }
  int taken = 0;
  for (auto received = client.Next(kBoundWait); received && received->kind == "message";
       received = client.Next(kBoundWait)) {
    if (++taken == kMessages) {
      break;
    }
  }
  EXPECT_EQ(taken, kMessages) << "the connection ended";
  EXPECT_EQ(capture.Count("Client " + connected->id), 0u) << "the client was dropped";
  client.Close(4000);
  const auto disconnected = recorder_.WaitFor("disconnect", kBoundWait);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->code, 4000) << "the client was cut";
}

// A client that reads nothing of its backlog moves nothing either way, as
// the socket buffers fill and a write stalls behind them: the idle time-out
// drops it, with one line, also with no write deadline to do it.
TEST_F(ClientBoundsTest, AClientThatReadsNothingIsDroppedAtTheIdleTimeOut) {
  testing::LogCapture capture;
  Start({.idle_timeout = 2s, .write_timeout = kNever});
  RawWebSocketClient client(port_, kSmallReceiveBuffer);
  const std::string id = Connect(client);
  // More than the socket buffers of both ends hold.
  for (std::size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(server_->Send(id, std::string(kBacklogMessageBytes, 'b')), status::kSuccess);
  }
  ExpectAbnormalEndReported(id);
  EXPECT_EQ(capture.Count("[WebSocketSession::OnIdleCheck] Client " + id +
                          " took nothing while its receive buffer was full, sent nothing and did not answer a ping "
                          "within 1000 ms."),
            1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
}

// The lines of clients dropped, for not taking what is sent to them or for
// their quiet, share the budget of the lines that clients cause with those of
// refused connections: past it, each drop is counted by its kind at the stop.
TEST_F(ClientBoundsTest, DropsShareTheBudgetOfClientLinesAndEachIsToldOrCounted) {
  testing::LogCapture capture;
  constexpr std::size_t kLines = 3;
  constexpr std::size_t kNotTaking = 2;
  constexpr std::size_t kQuiet = 3;
  Start({.idle_timeout = 1s, .write_timeout = kNever, .max_waiting_bytes = 1024},
        MicroWebSocketServer::kMaxHandedOnBytes, {.interval = 1h, .lines = kLines});
  // Each dropped at once, as its message does not fit.
  for (std::size_t i = 0; i < kNotTaking; ++i) {
    RawWebSocketClient client(port_);
    const std::string id = Connect(client);
    ASSERT_EQ(server_->Send(id, std::string(2048, 'm')), status::kSuccess);
    ExpectAbnormalEndReported(id);
  }
  RawWebSocketClient refused(port_);
  ASSERT_EQ(refused.Upgrade({"Host: localhost", "Origin: http://192.168.1.20"}), 101);
  const auto closed = refused.ReadFrame();
  ASSERT_TRUE(closed && closed->CloseCode() == 1008) << "the connection was not refused";
  // Silent: dropped at the idle time-out, once the budget is spent.
  std::vector<std::unique_ptr<RawWebSocketClient>> quiet;
  for (std::size_t i = 0; i < kQuiet; ++i) {
    quiet.push_back(std::make_unique<RawWebSocketClient>(port_));
    Connect(*quiet.back());
  }
  for (std::size_t i = 0; i < kQuiet; ++i) {
    ASSERT_TRUE(recorder_.WaitFor("disconnect", kBoundWait)) << "quiet client " << i << " was not dropped";
  }
  ASSERT_EQ(server_->Stop(), status::kSuccess);

  const auto counted = [&](const char* kind) { return testing::CountedAsLeftOut(capture.Text(), kind); };
  EXPECT_EQ(capture.Count("does not take what is sent to it"), kNotTaking);
  EXPECT_EQ(capture.Count("Refusing remote connection"), 1u);
  EXPECT_EQ(capture.Count("[WebSocketSession::OnIdleCheck]"), 0u) << "a drop's line past the budget";
  EXPECT_EQ(counted("clients dropped for their quiet"), kQuiet);
  EXPECT_EQ(counted("clients dropped for not taking what is sent to them"), 0u);
  EXPECT_EQ(capture.Count("[MicroWebSocketServer::ClientLines] Left out the lines of 3 clients dropped for their "
                          "quiet within the last"),
            1u);
}

// A client that takes nothing of a message waiting for it is dropped at the
// write time-out, also while it keeps sending: what it sends shows its
// program alive, but not that it takes anything.
TEST_F(ClientBoundsTest, AClientThatTakesNothingOfAWaitingMessageIsDroppedAtTheWriteTimeOut) {
  testing::LogCapture capture;
  Start({.idle_timeout = kNever, .write_timeout = 1s});
  // From now on the client reads nothing, so the largest message, more than
  // the socket buffers of both ends hold, is never written.
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  ASSERT_EQ(server_->Send(id, std::string(WebSocketSession::kMaxPayloadLength, 'w')), status::kSuccess);
  // A message every tenth of a second until the server reports the end.
  const vexa::test::Deadline deadline(kBoundWait);
  std::optional<EventRecorder::Event> disconnected;
  while (!disconnected && !deadline.Passed()) {
    client.SendFrame(RawWebSocketClient::kText, "busy");
    disconnected = recorder_.WaitFor("disconnect", 100ms);
  }
  ASSERT_TRUE(disconnected) << "the server did not report the end";
  EXPECT_EQ(disconnected->code, 1006);
  EXPECT_EQ(capture.Count("[WebSocketSession::OnWriteCheck] Client " + id +
                          " took nothing for 1000 ms while its receive buffer was full: " +
                          std::to_string(WebSocketSession::CountedBytes(WebSocketSession::kMaxPayloadLength)) +
                          " bytes are waiting. Closing the connection."),
            1u);
  EXPECT_EQ(capture.Count("Client " + id), 1u) << "more than one line for one drop";
  EXPECT_EQ(server_->Send(id, "gone"), status::kWebSocketUnknownConnection);
}

// However a client's side of the connection ends while a message that it
// reads nothing of waits to be written to it, the server reports the end once
// and lets the connection go: its file is given back within seconds, with
// neither time-out to drop the client.
TEST_F(ClientBoundsTest, AClientWhoseSideEndsWhileAWriteWaitsIsLetGo) {
  Start({.idle_timeout = kNever, .write_timeout = kNever});
  const struct {
    const char* what;
    std::function<void(RawWebSocketClient&)> end;
    int reported;
  } cases[] = {
      {"its sending side ended, its connection kept open", [](RawWebSocketClient& client) { client.HalfClose(); },
       1006},
      {"a close frame, and nothing read after it", [](RawWebSocketClient& client) { client.SendClose(4000); }, 4000},
      {"a reset", [](RawWebSocketClient& client) { client.Reset(); }, 1006},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    RawWebSocketClient client(port_, kSmallReceiveBuffer);
    const std::string id = Connect(client);
    const int client_port = client.LocalPort();
    // More than the socket buffers of both ends hold.
    ASSERT_EQ(server_->Send(id, std::string(WebSocketSession::kMaxPayloadLength, 'w')), status::kSuccess);
    ASSERT_TRUE(testing::HoldsServerEnd(::getpid(), port_, client_port));
    test.end(client);
    const auto disconnected = recorder_.WaitFor("disconnect", kBoundWait);
    ASSERT_TRUE(disconnected) << "the server did not report the end";
    EXPECT_EQ(disconnected->id, id);
    EXPECT_EQ(disconnected->code, test.reported);
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return !testing::HoldsServerEnd(::getpid(), port_, client_port); },
                                      kBoundWait))
        << "the server kept the connection's file";
  }
  std::size_t reported = 0;
  for (const auto& event : recorder_.Events()) {
    reported += event.kind == "disconnect" ? 1 : 0;
  }
  EXPECT_EQ(reported, std::size(cases)) << "an end was reported more than once";
}

// While the server's user keeps a client's messages, the server hands on
// more of the client's as long as they fit in the client's room, reads one
// more, which waits, and no further: TCP holds the client back. Another
// client is served meanwhile. The rest follow as the user lets go of the
// ones before, all of them and in order.
TEST_F(ClientBoundsTest, WhileItsMessagesKeptFillItsRoomAClientsNextWaitAndFollowInOrderOnceLetGo) {
  Start({.idle_timeout = kNever, .write_timeout = kNever, .max_handed_on_bytes = 2 * kRoomForOneMessage});
  MessageKeeper keeper(*server_);
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  RawWebSocketClient other(port_);
  Connect(other);
  constexpr int kMessages = 6;
  client.SendRaw(NumberedMessages(kMessages));
  // Neither waits for the other to be let go of.
  for (int i = 0; i < 2; ++i) {
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "message " << i << " did not come while the one before it was kept";
    EXPECT_EQ(message->data, "message " + std::to_string(i));
  }
  // Sent once the client's room was full: by the time this one comes, the
  // server would have handed the client's others on too, had it read them on.
  other.SendFrame(RawWebSocketClient::kBinary, "other");
  const auto next = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(next) << "the other client's message did not come";
  EXPECT_EQ(next->data, "other") << "a message went on beyond the client's room";
  for (int i = 2; i < kMessages; ++i) {
    ASSERT_TRUE(keeper.LetGoOfOldestFrom(id));
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "message " << i << " did not come once one before it was let go of";
    EXPECT_EQ(message->data, "message " + std::to_string(i));
  }
}

// The messages that the server's user keeps hold no more than the bound in
// all. A client whose message would pass it waits, and so does one that
// comes after it, however little room its message needs; each goes on, in
// the order they came, once the user lets go of enough.
TEST_F(ClientBoundsTest, TheMessagesKeptHoldNoMoreThanTheBoundAndWaitingClientsGoOnInTurn) {
  testing::LogCapture capture;
  constexpr std::size_t kBytes = 1000;
  constexpr std::size_t kRoom = 3 * WebSocketSession::CountedBytes(kBytes);
  Start({.idle_timeout = kNever, .write_timeout = kNever}, kRoom);
  MessageKeeper keeper(*server_);
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>(port_));
    ids.push_back(Connect(*clients.back()));
  }
  const auto message_of = [](int client) { return std::string(client == 4 ? 1 : kBytes, static_cast<char>('a' + client)); };
  const auto sender_of = [](const std::string& message) { return message.empty() ? -1 : message.front() - 'a'; };
  const auto waits = [&](int client) {
    return vexa::test::WaitUntil(
        [&] {
          return capture.Count("[MicroWebSocketServer::OnMessageWaiting] Client " + ids[client] +
                               " waits to hand on a message of " + std::to_string(message_of(client).size()) +
                               " bytes: the messages handed on hold " + std::to_string(kRoom) + " bytes of at most " +
                               std::to_string(kRoom) + "; clients waiting for room: " +
                               std::to_string(client - 2) + ".") == 1;
        },
        kBoundWait);
  };
  for (int i = 0; i < 3; ++i) {
    clients[i]->SendFrame(RawWebSocketClient::kBinary, message_of(i));
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "the message of client " << i << " did not come";
    EXPECT_EQ(sender_of(message->data), i);
  }
  for (int i = 3; i < 5; ++i) {
    clients[i]->SendFrame(RawWebSocketClient::kBinary, message_of(i));
    ASSERT_TRUE(waits(i)) << "client " << i << " did not wait for room";
  }
  EXPECT_FALSE(recorder_.WaitFor("message", 0ms)) << "a message went on beyond the bound";

  // Room for one message of the size: the client that came first.
  ASSERT_TRUE(keeper.LetGoOfOldestFrom(ids[0]));
  auto message = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(message) << "no waiting client went on once there was room";
  EXPECT_EQ(sender_of(message->data), 3);
  ASSERT_TRUE(keeper.LetGoOfOldestFrom(ids[1]));
  message = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(message) << "the last waiting client did not go on";
  EXPECT_EQ(sender_of(message->data), 4);
}

// A client that waits for room and is dropped meanwhile has no message to
// hand on any more: it is passed over, and the client that waited behind it
// goes on once there is room.
TEST_F(ClientBoundsTest, AWaitingClientDroppedMeanwhileIsPassedOver) {
  testing::LogCapture capture;
  constexpr std::size_t kBytes = 1000;
  Start({.idle_timeout = kNever, .write_timeout = 1s}, WebSocketSession::CountedBytes(kBytes));
  MessageKeeper keeper(*server_);
  // Each is more than the socket buffers of both ends hold.
  const std::string large(WebSocketSession::kMaxPayloadLength, 'w');
  const struct {
    const char* what;
    // Sends to client `id`, which reads nothing, what gets it dropped.
    std::function<void(const std::string& id)> drop;
  } cases[] = {
      {"what waits for it passes its bound",
       [&](const std::string& id) {
         server_->Send(id, large);
         server_->Send(id, large);
       }},
      {"it took nothing of a message waiting for it for the write time-out",
       [&](const std::string& id) { server_->Send(id, large); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    RawWebSocketClient keeping(port_);
    const std::string keeping_id = Connect(keeping);
    RawWebSocketClient waiting(port_, kSmallReceiveBuffer);
    const std::string waiting_id = Connect(waiting);
    RawWebSocketClient behind(port_);
    const std::string behind_id = Connect(behind);
    keeping.SendFrame(RawWebSocketClient::kBinary, std::string(kBytes, 'k'));
    ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "the message that fills the room did not come";
    waiting.SendFrame(RawWebSocketClient::kBinary, "waiting");
    ASSERT_TRUE(WaitsForRoom(capture, waiting_id)) << "the client to be dropped did not wait for room";
    behind.SendFrame(RawWebSocketClient::kBinary, "behind");
    ASSERT_TRUE(WaitsForRoom(capture, behind_id)) << "the client behind it did not wait for room";
    test.drop(waiting_id);
    ASSERT_TRUE(WaitForEndOf(waiting_id, [] {})) << "the waiting client was not dropped";
    ASSERT_TRUE(keeper.LetGoOfOldestFrom(keeping_id));
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "the client behind the dropped one did not go on once there was room";
    EXPECT_EQ(message->data, "behind");
    ASSERT_TRUE(keeper.LetGoOfOldestFrom(behind_id));
  }
}

// However little a client's messages hold, empty ones even, those handed on
// and not yet let go of are bounded in number too: a client that floods the
// server with them is held back once that many are kept, so another client's
// message goes on behind at most that many of the flood, however much of it
// was sent before. Once let go of, the whole flood goes on.
TEST_F(ClientBoundsTest, AFloodOfEmptyMessagesIsHeldBackByTheirNumberAndAnotherClientsMessageGoesOnBesideIt) {
  constexpr std::size_t kMost = WebSocketSession::kMaxHandedOnMessages;
  constexpr std::size_t kFlood = 1000;
  Start({.idle_timeout = kNever, .write_timeout = kNever});
  auto keeper = std::make_unique<MessageKeeper>(*server_);
  RawWebSocketClient flooder(port_);
  const std::string flooder_id = Connect(flooder);
  RawWebSocketClient other(port_);
  const std::string other_id = Connect(other);
  std::string flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood += RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, "");
  }
  flooder.SendRaw(flood);
  for (std::size_t i = 0; i < kMost; ++i) {
    ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "message " << i << " of the flood did not come";
  }
  other.SendFrame(RawWebSocketClient::kBinary, "other");
  const auto next = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(next) << "the other client's message did not come";
  EXPECT_EQ(next->id, other_id) << "more than " << kMost << " of the flood's messages went on while kept";

  keeper.reset();
  for (std::size_t i = kMost; i < kFlood; ++i) {
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "message " << i << " of the flood did not come once the ones before were let go of";
    EXPECT_EQ(message->id, flooder_id);
  }
}

// A message that would fit in the room left waits behind the clients that
// already wait for room, however little it holds: otherwise small messages
// could pass over a large one for good.
TEST_F(ClientBoundsTest, AMessageThatFitsWaitsBehindTheClientsAlreadyWaiting) {
  testing::LogCapture capture;
  constexpr std::size_t kBytes = 1000;
  Start({.idle_timeout = kNever, .write_timeout = kNever}, WebSocketSession::CountedBytes(2 * kBytes));
  MessageKeeper keeper(*server_);
  RawWebSocketClient first(port_);
  const std::string first_id = Connect(first);
  RawWebSocketClient large(port_);
  const std::string large_id = Connect(large);
  RawWebSocketClient small(port_);
  const std::string small_id = Connect(small);
  first.SendFrame(RawWebSocketClient::kBinary, std::string(kBytes, 'f'));
  ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "the first message did not come";
  large.SendFrame(RawWebSocketClient::kBinary, std::string(2 * kBytes, 'l'));
  ASSERT_TRUE(WaitsForRoom(capture, large_id)) << "the large message did not wait for room";
  small.SendFrame(RawWebSocketClient::kBinary, "s");
  ASSERT_TRUE(WaitsForRoom(capture, small_id)) << "the small message went on ahead of the large one";

  ASSERT_TRUE(keeper.LetGoOfOldestFrom(first_id));
  auto message = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(message) << "the large message did not go on once there was room";
  EXPECT_EQ(message->data.size(), 2 * kBytes);
  ASSERT_TRUE(keeper.LetGoOfOldestFrom(large_id));
  message = recorder_.WaitFor("message", kBoundWait);
  ASSERT_TRUE(message) << "the small message did not go on once there was room";
  EXPECT_EQ(message->data, "s");
}

// A client held back while its message is kept sends nothing that the
// server reads, and could answer no ping: that quiet is the server's doing,
// and the client stays past several idle time-outs. Once its messages went
// on, the idle check judges it again.
TEST_F(ClientBoundsTest, AClientHeldBackIsNotTakenForAQuietOne) {
  Start({.idle_timeout = 1s, .write_timeout = kNever, .max_handed_on_bytes = kRoomForOneMessage});
  RawWebSocketClient client(port_);
  const std::string id = Connect(client);
  {
    MessageKeeper keeper(*server_);
    client.SendRaw(NumberedMessages(3));
    const auto first = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(first) << "the first message did not come";
    EXPECT_EQ(first->data, "message 0");
    EXPECT_FALSE(recorder_.WaitFor("disconnect", 3s)) << "the client held back was dropped";
  }
  for (int i = 1; i < 3; ++i) {
    const auto message = recorder_.WaitFor("message", kBoundWait);
    ASSERT_TRUE(message) << "message " << i << " did not come once let go of";
    EXPECT_EQ(message->data, "message " + std::to_string(i));
  }
  // Silent from now on, and deaf to pings.
  ExpectAbnormalEndReported(id);
}

// A client whose message is kept, and whose side of the connection then
// ends: the server read on past the kept message, so the end shows at once,
// while the message is still kept.
TEST_F(ClientBoundsTest, AClientWhoseSideEndsWhileItsMessageIsKeptIsReportedGone) {
  Start({.idle_timeout = kNever, .write_timeout = kNever});
  MessageKeeper keeper(*server_);
  const struct {
    const char* what;
    // Ends the client's side; whether that went as the client expects.
    std::function<bool(RawWebSocketClient&)> end;
    int reported;
  } cases[] = {
      {"a close frame, answered, then the connection closed",
       [](RawWebSocketClient& client) {
         client.SendClose(4000);
         const auto answer = client.ReadFrame(kBoundWait);
         client.Abort();
         return answer && answer->opcode == RawWebSocketClient::kClose;
       },
       4000},
      {"its sending side ended",
       [](RawWebSocketClient& client) {
         client.HalfClose();
         return true;
       },
       1006},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    RawWebSocketClient client(port_);
    const std::string id = Connect(client);
    client.SendFrame(RawWebSocketClient::kBinary, "kept");
    ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "the message did not come";
    EXPECT_TRUE(test.end(client)) << "the close was not answered";
    const auto disconnected = recorder_.WaitFor("disconnect", kBoundWait);
    ASSERT_TRUE(disconnected) << "the server did not report the end";
    EXPECT_EQ(disconnected->id, id);
    EXPECT_EQ(disconnected->code, test.reported);
  }
}

// A client held back that takes nothing of a message waiting for it is still
// dropped at the write time-out, and its end is reported; the message of its
// that waited goes nowhere.
TEST_F(ClientBoundsTest, AClientHeldBackThatTakesNothingIsDroppedAndReportedGone) {
  testing::LogCapture capture;
  Start({.idle_timeout = kNever, .write_timeout = 1s, .max_handed_on_bytes = kRoomForOneMessage});
  MessageKeeper keeper(*server_);
  RawWebSocketClient client(port_, kSmallReceiveBuffer);
  const std::string id = Connect(client);
  client.SendRaw(NumberedMessages(2));
  ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "the first message did not come";
  // More than the socket buffers of both ends hold.
  ASSERT_EQ(server_->Send(id, std::string(WebSocketSession::kMaxPayloadLength, 'w')), status::kSuccess);
  ExpectAbnormalEndReported(id);
  EXPECT_EQ(capture.Count("[WebSocketSession::OnWriteCheck] Client " + id + " took nothing for 1000 ms"), 1u);
  EXPECT_TRUE(client.WaitForEnd(kBoundWait)) << "the client's connection was not cut";
  keeper.LetGoOfAll();
  EXPECT_FALSE(recorder_.WaitFor("message", 100ms)) << "the message of a client that is gone went on";
}

constexpr char kHolding[] = "[MicroWebSocketServer::Accept] Holding ";
constexpr char kAcceptingAgain[] = "[MicroWebSocketServer::Accept] Accepting connections again: a client left.";
constexpr char kHeldMoreTimes[] =
    "[MicroWebSocketServer::Accept] Held as many clients as the limit of open files leaves room for ";

// Runs `call` and gives its result. A call that waits for a loop that no
// longer runs would wait for ever, and so would the test program: it ends
// with the reason when the call has not returned within the bound.
int ReturnsWithin(const char* what, const std::function<int()>& call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(kBoundWait) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s: ending the test program\n", what,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBoundWait).count()));
    std::abort();
  }
  return result.get();
}

// Whatever state each client's connection is in, Stop ends it within the
// wait for a close and returns; none holds the server.
TEST_F(ClientBoundsTest, StopEndsEveryConnectionWhateverItsState) {
  Start({.idle_timeout = kNever, .write_timeout = kNever, .max_handed_on_bytes = kRoomForOneMessage});
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  const auto add_client = [&]() -> RawWebSocketClient& {
    clients.push_back(std::make_unique<RawWebSocketClient>(port_, kSmallReceiveBuffer));
    return *clients.back();
  };
  add_client().SendRaw("GET / HT");
  // Refused, and deaf to the close frame.
  ASSERT_EQ(add_client().Upgrade({"Host: localhost", "Origin: http://192.168.1.20"}), 101);
  // Held back: its first message is kept, the next waits, and the last
  // waits in the socket.
  MessageKeeper keeper(*server_);
  RawWebSocketClient& held = add_client();
  Connect(held);
  held.SendRaw(NumberedMessages(3));
  ASSERT_TRUE(recorder_.WaitFor("message", kBoundWait)) << "the held client's first message did not come";
  // Each reads nothing of a message more than the socket buffers of both
  // ends hold, and then does this.
  const std::function<void(RawWebSocketClient&)> then[] = {
      [](RawWebSocketClient&) {},
      [](RawWebSocketClient& client) { client.SendClose(4000); },
      [](RawWebSocketClient& client) {
        client.SendFrame(RawWebSocketClient::kBinary, "vvvv", WebSocketSession::kMaxPayloadLength + 1);
      },
      [](RawWebSocketClient& client) { client.HalfClose(); },
  };
  std::string id;
  for (const auto& act : then) {
    RawWebSocketClient& client = add_client();
    id = Connect(client);
    ASSERT_EQ(server_->Send(id, std::string(WebSocketSession::kMaxPayloadLength, 'w')), status::kSuccess);
    act(client);
  }
  ASSERT_TRUE(WaitForEndOf(id, [] {})) << "the server did not see the end of the client that ended its sending side";

  EXPECT_EQ(ReturnsWithin("Stop", [this] { return server_->Stop(); }), status::kSuccess);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_FALSE(testing::HoldsServerEnd(::getpid(), port_, clients[i]->LocalPort())) << "client " << i;
  }
}

// A server whose room for clients the test sets through the process's limit
// of open files, lowered only while the server starts and counts its files.
class ServerCapacityTest : public ::testing::Test {
 protected:
  // Room for `room` clients, unless a file that some library opens for a
  // moment is counted too; the room that the server's line gives.
  std::size_t StartWithRoomFor(std::size_t room,
                               std::chrono::milliseconds quiet_interval = CapacityPauseLog::kQuietInterval) {
    server_ = std::make_unique<MicroWebSocketServer>(ConnectionFilter{}, WebSocketSession::Limits{}, quiet_interval);
    server_->AddCallback(recorder_.MakeCallback());
    {
      // The server's listening socket comes on top of what is open now.
      const LoweredFileLimit limit(platform::CountOpenFiles().count + 1 + ClientCapacity::kReservedFiles + room);
      if (server_->Start(port_) != status::kSuccess) {
        throw std::runtime_error("the server did not start");
      }
    }
    for (const std::string& line : capture_.Lines()) {
      if (const auto at = line.find(kRoomFor); at != std::string::npos) {
        return std::stoul(line.substr(at + std::string_view(kRoomFor).size()));
      }
    }
    return 0;
  }

  // The connection id of an accepted client.
  std::string Connect(RawWebSocketClient& client) {
    if (client.Upgrade({"Host: localhost"}) != 101) {
      throw std::runtime_error("the upgrade failed");
    }
    const auto connected = recorder_.WaitFor("connect", kBoundWait);
    if (!connected) {
      throw std::runtime_error("the server did not report the connection");
    }
    return connected->id;
  }

  static constexpr char kRoomFor[] = "[MicroWebSocketServer::StartAsync] Room for ";

  // Constructed first: the log's file is open before the files are counted.
  testing::LogCapture capture_;
  int port_ = FreeTcpPort();
  EventRecorder recorder_;
  std::unique_ptr<MicroWebSocketServer> server_;
};

// With no room for a client, the server's loop has no connection and no
// accept to wait for; it still runs every call made from another thread, and
// Stop ends it.
TEST_F(ServerCapacityTest, WithNoRoomForAClientEveryCallReturnsAndStopEnds) {
  ASSERT_EQ(StartWithRoomFor(0), 0u);
  ASSERT_EQ(capture_.Count("[MicroWebSocketServer::StartAsync] No client fits within the limit of "), 1u);
  RawWebSocketClient client(port_);
  client.SendUpgradeRequest({"Host: localhost"});
  EXPECT_EQ(ReturnsWithin("Broadcast", [this] { return server_->Broadcast("heartbeat"); }),
            status::kWebSocketNoClients);
  EXPECT_EQ(ReturnsWithin("Send", [this] { return server_->Send("no-such-client", "x"); }),
            status::kWebSocketUnknownConnection);
  EXPECT_FALSE(client.HasInput(500ms)) << "the server answered a client it has no room for";
  EXPECT_EQ(ReturnsWithin("Stop", [this] { return server_->Stop(); }), status::kSuccess);
  EXPECT_TRUE(client.WaitForEnd(kBoundWait)) << "the waiting client's connection did not end with the server";
  EXPECT_TRUE(recorder_.Events().empty());
}

// Without /proc the server cannot count its open files: it says so, and
// takes clients while files are free, as though it had no limit of its own.
TEST_F(ServerCapacityTest, AServerThatCannotCountItsFilesTakesClients) {
  if (!vexa::test::PrivateNamespaces(0, {}).RunTestInside()) return;
  server_ = std::make_unique<MicroWebSocketServer>();
  server_->AddCallback(recorder_.MakeCallback());
  {
    // Hidden only while the server starts: the sanitizers read /proc too.
    if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      GTEST_SKIP() << "the machine refuses a tmpfs over /proc: " << std::strerror(errno);
    }
    const int started = server_->Start(port_);
    ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_EQ(started, status::kSuccess);
  }
  EXPECT_EQ(capture_.Count("[MicroWebSocketServer::StartAsync] Unable to tell how many clients fit within the "
                           "limit of open files: cannot count the open files in /proc/self/fd: No such file or "
                           "directory. Clients are accepted while files are free."),
            1u);
  EXPECT_EQ(capture_.Count(kRoomFor), 0u);
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>(port_));
    const std::string id = Connect(*clients.back());
    ASSERT_EQ(server_->Send(id, "served"), status::kSuccess);
    const auto frame = clients.back()->ReadFrame(kBoundWait);
    ASSERT_TRUE(frame) << "client " << i << " was not served";
    EXPECT_EQ(frame->payload, "served");
  }
  EXPECT_EQ(capture_.Count(kHolding), 0u);
}

// The number that a line gives after `prefix`; 0 without one.
std::size_t NumberAfter(const std::string& line, std::string_view prefix) {
  const auto at = line.find(prefix);
  return at == std::string::npos ? 0 : std::stoul(line.substr(at + prefix.size()));
}

// The last line the server wrote about accepting.
std::string LastAcceptLine(const testing::LogCapture& capture) {
  std::string last;
  for (const std::string& line : capture.Lines()) {
    if (line.find("[MicroWebSocketServer::Accept]") != std::string::npos) {
      last = line;
    }
  }
  return last;
}

// Clients that connect and leave at once, each taking the last room there
// is: every one pauses accepting and every leave resumes it. The first pause
// has its line and its end; the log then says how often accepting paused
// within the quiet interval, once it is over, and whether it pauses still.
// However many clients come, a few lines per interval.
class CapacityChurnTest : public ServerCapacityTest {
 protected:
  static constexpr auto kQuietInterval = 1s;
  static constexpr std::size_t kChurns = 300;

  // Churns, the last client staying when `last_stays`, until every pause is
  // told; checks the lines that tell them.
  void Churn(bool last_stays) {
    room_ = StartWithRoomFor(2, kQuietInterval);
    ASSERT_GE(room_, 1u) << "no room for a client";
    for (std::size_t i = 1; i < room_; ++i) {
      held_.push_back(std::make_unique<RawWebSocketClient>(port_));
      Connect(*held_.back());
    }
    ASSERT_EQ(capture_.Count(kHolding), 0u);

    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kChurns; ++i) {
      auto client = std::make_unique<RawWebSocketClient>(port_);
      Connect(*client);
      if (last_stays && i == kChurns - 1) {
        held_.push_back(std::move(client));
        break;
      }
      client.reset();
      ASSERT_TRUE(recorder_.WaitFor("disconnect", kBoundWait)) << "client " << i << " was not seen leaving";
    }
    const auto churned = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // Every pause is told, by its own line or in a count, once the last
    // interval is over.
    const auto told = [&] {
      std::size_t pauses = 0;
      for (const std::string& line : capture_.Lines()) {
        pauses += line.find(kHolding) != std::string::npos ? 1 : NumberAfter(line, kHeldMoreTimes);
      }
      return pauses;
    };
    ASSERT_TRUE(vexa::test::WaitUntil([&] { return told() == kChurns; }, kBoundWait))
        << told() << " pauses told of " << kChurns;

    const std::size_t intervals = static_cast<std::size_t>(churned / kQuietInterval) + 2;
    const std::size_t paused = capture_.Count(kHolding);
    const std::size_t counts = capture_.Count(kHeldMoreTimes);
    EXPECT_GE(paused, 1u);
    EXPECT_LE(paused, intervals) << "pause lines in " << churned.count() << " s";
    EXPECT_GE(counts, 1u);
    EXPECT_LE(counts, paused) << "a count without a pause line before it";
    EXPECT_LE(capture_.Count(kAcceptingAgain), paused + counts);
    EXPECT_EQ(capture_.Count("[MicroWebSocketServer::Accept] Holding " + std::to_string(room_) +
                             " clients, as many as the limit of open files leaves room for. Accepting again when "
                             "one leaves."),
              paused);
  }

  std::size_t room_ = 0;
  std::vector<std::unique_ptr<RawWebSocketClient>> held_;
};

TEST_F(CapacityChurnTest, ClientsThatLeaveAtOnceCostAFewLinesThatCountEveryPause) {
  Churn(/*last_stays=*/false);
  const std::string last = LastAcceptLine(capture_);
  EXPECT_TRUE(last.find(kAcceptingAgain) != std::string::npos ||
              last.ends_with(" more times within 1 s, each time until a client left."))
      << "the log does not tell that accepting goes on: " << last;
  RawWebSocketClient after(port_);
  Connect(after);
}

TEST_F(CapacityChurnTest, APauseThatLastsBeyondTheIntervalIsToldWithItsEnd) {
  Churn(/*last_stays=*/true);
  EXPECT_TRUE(LastAcceptLine(capture_).ends_with(" more times within 1 s. Holding " + std::to_string(room_) +
                                                 " clients now; accepting again when one leaves."))
      << LastAcceptLine(capture_);
  held_.pop_back();
  EXPECT_TRUE(vexa::test::WaitUntil(
      [&] { return LastAcceptLine(capture_).find(kAcceptingAgain) != std::string::npos; }, kBoundWait))
      << "the end of the pause was not logged";
}

// A client refused for its origin writes a line, within a budget of such
// lines per interval; the rest are counted in one line at the interval's end,
// with nothing else for the server to do, or at the stop, so that every
// refused connection is told or counted, exactly. One server sees a count at
// the end of one interval and of a later one.
TEST(MicroWebSocketServerRefusalTest, RefusedConnectionsPastTheBudgetAreCountedAtEachIntervalsEndOrTheStop) {
  testing::LogCapture capture;
  constexpr std::size_t kBudget = 3;
  // Ten times the budget: some are left out unless the refusals took more
  // than ten intervals.
  constexpr std::size_t kRefused = 10 * kBudget;
  const auto told = [&] { return capture.Count("[MicroWebSocketServer::OnConnectionHandler] Refusing remote connection"); };
  const auto counted = [&] { return testing::CountedAsLeftOut(capture.Text(), "connections refused"); };
  for (const auto interval : {std::chrono::milliseconds(1s), std::chrono::milliseconds(kNever)}) {
    SCOPED_TRACE(interval.count());
    const std::size_t before = told() + counted();
    const int port = FreeTcpPort();
    MicroWebSocketServer server(ConnectionFilter{}, {}, CapacityPauseLog::kQuietInterval,
                                MicroWebSocketServer::kMaxHandedOnBytes, {.interval = interval, .lines = kBudget});
    ASSERT_EQ(server.Start(port), status::kSuccess);
    const std::size_t batches = interval < kNever ? 2 : 1;
    for (std::size_t batch = 1; batch <= batches; ++batch) {
      for (std::size_t i = 0; i < kRefused; ++i) {
        RawWebSocketClient client(port);
        ASSERT_EQ(client.Upgrade({"Host: localhost", "Origin: http://192.168.1.20"}), 101);
        const auto closed = client.ReadFrame();
        ASSERT_TRUE(closed && closed->CloseCode() == 1008) << "connection " << i << " was not refused";
      }
      if (interval < kNever) {
        EXPECT_TRUE(vexa::test::WaitUntil([&] { return told() + counted() == before + batch * kRefused; },
                                          kBoundWait))
            << "the count of batch " << batch << "'s refusals left out did not come: "
            << told() + counted() - before << " of " << batch * kRefused;
      }
    }
    ASSERT_EQ(server.Stop(), status::kSuccess);
    EXPECT_EQ(told() + counted(), before + batches * kRefused);
  }
  EXPECT_EQ(capture.Count("connections refused within the last"), 1u) << "the stop did not count them";
}

// The refusal's line names the origin and the host as the client sent them,
// each as any client's text in the log: it begins no line and is cut short.
TEST(MicroWebSocketServerRefusalTest, TheRefusalLineNamesTheOriginAndTheHost) {
  // Before the server's thread logs.
  testing::LogCapture capture;
  const int server_port = FreeTcpPort();
  MicroWebSocketServer server(ConnectionFilter({"https://app.example.com"}));
  ASSERT_EQ(server.Start(server_port), status::kSuccess);
  const std::string port = std::to_string(server_port);
  const std::string long_origin = "http://" + std::string(300, 'o');
  struct Case {
    std::vector<std::string> headers;
    std::string line;
  };
  const Case cases[] = {
      {{"Host: localhost:" + port, "Origin: http://127.0.0.1:8123"},
       "from origin 'http://127.0.0.1:8123', host 'localhost:" + port + "': not in allowedOrigins."},
      {{"Host: attacker.example"},
       "from origin (none), host 'attacker.example': the host is neither localhost nor 127.0.0.1."},
      {{"Host: attacker.example", "Origin: https://app.example.com"},
       "from origin 'https://app.example.com', host 'attacker.example': the host is neither localhost nor "
       "127.0.0.1."},
      {{"Host: localhost", "Origin: https://evil.example\xe2\x80\xa8[ProxyServer::Stop] Stopping"},
       "from origin 'https://evil.example\\u2028[ProxyServer::Stop] Stopping', host 'localhost': not in "
       "allowedOrigins."},
      {{"Host: localhost", "Origin: " + long_origin},
       "from origin '" + long_origin.substr(0, util::kLoggedClientTextBytes) + " ... (307 bytes)', host "
       "'localhost': not in allowedOrigins."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawWebSocketClient client(server_port);
    ASSERT_EQ(client.Upgrade(c.headers), 101);
    const auto closed = client.ReadFrame();
    ASSERT_TRUE(closed && closed->CloseCode() == 1008) << "the connection was not refused";
    EXPECT_EQ(capture.Count("[MicroWebSocketServer::OnConnectionHandler] Refusing remote connection " + c.line), 1u);
  }
  ASSERT_EQ(server.Stop(), status::kSuccess);
  EXPECT_EQ(capture.Count("Refusing remote connection"), std::size(cases));
}

TEST(MicroWebSocketServerPortTest, PortInUseIsReportedAndStartFails) {
  const int port = FreeTcpPort();
  MicroWebSocketServer first;
  ASSERT_EQ(first.Start(port), status::kSuccess);
  EventRecorder recorder;
  MicroWebSocketServer second;
  second.AddCallback(recorder.MakeCallback());
  EXPECT_EQ(second.Start(port), status::kWebSocketUnableToStart);
  const auto error = recorder.WaitFor("error", 0ms);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, status::kWebSocketPortUnavailable);
  EXPECT_EQ(error->data, "The specified port (" + std::to_string(port) +
                             ") may be in use or is restricted by the OS.");
  EXPECT_EQ(error->id, "");
  EXPECT_EQ(second.Send("x", "y"), status::kWebSocketNotStarted);
}

}  // namespace
}  // namespace vexa::proxy

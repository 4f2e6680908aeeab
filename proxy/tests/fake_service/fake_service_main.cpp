// A stand-in for the device service in the proxy's end-to-end tests. It is
// built as an executable named VexaTovrenService, in a test folder, so that
// the proxy's kill sequence finds it among the running processes.
//
// VexaTovrenService --publish-port P --subscribe-port S [--answer] [--ignore-kill]
//
// Binds its publisher on 127.0.0.1:P and connects its subscriber to
// 127.0.0.1:S, like the device service. Prints "ready", then one line
// "received KIND HEX" per frame from the proxy. With --answer it answers
// every request with a response carrying the request's GUID and user
// context. A Kill ends it unless --ignore-kill. Standard input takes
// "publish HEX" (send those bytes as one frame), "publish-event BYTES" (send
// an event whose product id is that many bytes long: megabytes are built here
// sooner than they cross as a line of digits), "hold" (answer nothing from
// now on, as a busy service does, and print "holding"), "release" (answer
// every request held meanwhile, and every later one) and "quit".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/types.h>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "support/hex_text.h"
#include "transport.pb.h"

namespace {

using vexa::proxy::testing::FromHex;
using vexa::proxy::testing::ToHex;
using vexa::proto::VexaTovrenMessage;

struct Options {
  int publish_port = 0;
  int subscribe_port = 0;
  bool answer = false;
  bool ignore_kill = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--publish-port" && i + 1 < argc) {
      options.publish_port = std::stoi(argv[++i]);
    } else if (argument == "--subscribe-port" && i + 1 < argc) {
      options.subscribe_port = std::stoi(argv[++i]);
    } else if (argument == "--answer") {
      options.answer = true;
    } else if (argument == "--ignore-kill") {
      options.ignore_kill = true;
    }
  }
  return options;
}

const char* KindOf(const VexaTovrenMessage& envelope) {
  switch (envelope.message_case()) {
    case VexaTovrenMessage::kAck: return "ack";
    case VexaTovrenMessage::kRequest: return "request";
    case VexaTovrenMessage::kResponse: return "response";
    case VexaTovrenMessage::kEvent: return "event";
    case VexaTovrenMessage::kPong: return "pong";
    case VexaTovrenMessage::kKill: return "kill";
    default: return "none";
  }
}

std::string EventOfSize(std::size_t bytes) {
  VexaTovrenMessage event;
  event.mutable_event()->mutable_product_event()->mutable_product_unavailable_event()->set_product_uuid(
      std::string(bytes, 'e'));
  return event.SerializeAsString();
}

std::string ResponseTo(const VexaTovrenMessage& request) {
  VexaTovrenMessage response;
  auto* header = response.mutable_header();
  header->set_guid(request.header().guid());
  header->set_user_context(request.header().user_context());
  header->set_timestamp(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
  response.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  return response.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.connect("tcp://127.0.0.1:" + std::to_string(options.subscribe_port));
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::linger, 0);
  publisher.bind("tcp://127.0.0.1:" + std::to_string(options.publish_port));
  std::cout << "ready" << std::endl;

  bool answer = options.answer;
  bool holding = false;
  // The answers to the requests that came while holding.
  std::vector<std::string> held;
  std::string commands;
  zmq::pollitem_t items[] = {{subscriber.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
  for (;;) {
    zmq::poll(items, 2, std::chrono::milliseconds(-1));
    if (items[0].revents & ZMQ_POLLIN) {
      zmq::message_t frame;
      if (!subscriber.recv(frame)) {
        continue;
      }
      const std::string bytes = frame.to_string();
      VexaTovrenMessage envelope;
      const bool parsed = envelope.ParseFromString(bytes);
      std::cout << "received " << (parsed ? KindOf(envelope) : "garbage") << " " << ToHex(bytes) << std::endl;
      if (parsed && envelope.has_kill() && !options.ignore_kill) {
        return 0;
      }
      if (parsed && envelope.has_request() && holding) {
        held.push_back(ResponseTo(envelope));
      } else if (parsed && envelope.has_request() && answer) {
        publisher.send(zmq::buffer(ResponseTo(envelope)), zmq::send_flags::none);
      }
    }
    if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
      char buffer[65536];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        return 0;
      }
      commands.append(buffer, static_cast<std::size_t>(n));
      for (auto end = commands.find('\n'); end != std::string::npos; end = commands.find('\n')) {
        const std::string line = commands.substr(0, end);
        commands.erase(0, end + 1);
        if (line == "quit") {
          return 0;
        }
        if (line.rfind("publish ", 0) == 0) {
          publisher.send(zmq::buffer(FromHex(line.substr(8))), zmq::send_flags::none);
        } else if (line == "hold") {
          holding = true;
          std::cout << "holding" << std::endl;
        } else if (line == "release") {
          holding = false;
          answer = true;
          for (const std::string& response : held) {
            publisher.send(zmq::buffer(response), zmq::send_flags::none);
          }
          held.clear();
        } else if (line.rfind("publish-event ", 0) == 0) {
          publisher.send(zmq::buffer(EventOfSize(std::stoul(line.substr(14)))), zmq::send_flags::none);
        }
      }
    }
  }
}

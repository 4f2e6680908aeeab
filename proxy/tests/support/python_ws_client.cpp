/*
 * Drives the Python WebSocket client program through its standard input and output: commands go in
 * as single lines, and each report comes back as one line that Next splits into a Received record,
 * with binary payloads hex-encoded both ways.
 */
#include "python_ws_client.h"

#include <sstream>
#include <vector>

#include "hex_text.h"

namespace vexa::proxy::testing {

namespace {

std::vector<std::string> ClientArguments(int port, const PythonWsClient::Options& options) {
  std::vector<std::string> argv{VEXA_PYTHON, VEXA_TEST_PEERS_DIR "/ws_client.py",
                                "ws://127.0.0.1:" + std::to_string(port) + "/"};
  // Each option becomes a flag only when set; unset ones leave the program's own defaults.
  if (options.origin) {
    argv.push_back("--origin");
    argv.push_back(*options.origin);
  }
  if (options.messages_per_second) {
    argv.push_back("--pace");
    argv.push_back(std::to_string(*options.messages_per_second));
  }
  if (options.receive_buffer_bytes) {
    argv.push_back("--receive-buffer");
    argv.push_back(std::to_string(*options.receive_buffer_bytes));
  }
  return argv;
}

}  // namespace

PythonWsClient::PythonWsClient(int port) : PythonWsClient(port, Options{}) {}

PythonWsClient::PythonWsClient(int port, const Options& options) : process_(ClientArguments(port, options)) {}

std::optional<PythonWsClient::Received> PythonWsClient::Next(std::chrono::milliseconds wait) {
  const auto line = process_.ReadLine(wait);
  if (!line) {
    return std::nullopt;
  }
  // Report lines read "open", "message <type> <hex>", "closed <code> <hex>" or "failed <text>";
  // any other kind comes back with only kind set.
  std::istringstream fields(*line);
  Received received;
  fields >> received.kind;
  if (received.kind == "message") {
    std::string hex;
    fields >> received.type >> hex;
    received.bytes = FromHex(hex);
  } else if (received.kind == "closed") {
    std::string hex;
    // A close with no reason, "closed 1000", leaves hex empty, so bytes is empty too.
    fields >> received.code >> hex;
    received.bytes = FromHex(hex);
  } else if (received.kind == "failed") {
    // The failure text is the rest of the line, spaces included, once the leading blanks are
    // skipped.
    std::getline(fields >> std::ws, received.bytes);
  }
  return received;
}

void PythonWsClient::SendBinary(const std::string& bytes) { process_.WriteLine("send " + ToHex(bytes)); }
void PythonWsClient::SendText(const std::string& text) { process_.WriteLine("sendtext " + text); }
void PythonWsClient::Close(int code) { process_.WriteLine("close " + std::to_string(code)); }
void PythonWsClient::Abort() { process_.WriteLine("abort"); }

}  // namespace vexa::proxy::testing

#include "python_ws_client.h"

#include <sstream>
#include <vector>

namespace vexa::proxy::testing {

namespace {

std::vector<std::string> ClientArguments(int port, const std::optional<std::string>& origin) {
  std::vector<std::string> argv{VEXA_PYTHON, VEXA_TEST_PEERS_DIR "/ws_client.py",
                                "ws://127.0.0.1:" + std::to_string(port) + "/"};
  if (origin) {
    argv.push_back("--origin");
    argv.push_back(*origin);
  }
  return argv;
}

}  // namespace

PythonWsClient::PythonWsClient(int port, const std::optional<std::string>& origin)
    : process_(ClientArguments(port, origin)) {}

std::optional<PythonWsClient::Received> PythonWsClient::Next(std::chrono::milliseconds wait) {
  const auto line = process_.ReadLine(wait);
  if (!line) {
    return std::nullopt;
  }
  std::istringstream fields(*line);
  Received received;
  fields >> received.kind;
  if (received.kind == "message") {
    std::string hex;
    fields >> received.type >> hex;
    received.bytes = FromHex(hex);
  } else if (received.kind == "closed") {
    std::string hex;
    fields >> received.code >> hex;
    received.bytes = FromHex(hex);
  } else if (received.kind == "failed") {
    std::getline(fields, received.bytes);
  }
  return received;
}

void PythonWsClient::SendBinary(const std::string& bytes) { process_.WriteLine("send " + ToHex(bytes)); }
void PythonWsClient::SendText(const std::string& text) { process_.WriteLine("sendtext " + text); }
void PythonWsClient::Close(int code) { process_.WriteLine("close " + std::to_string(code)); }
void PythonWsClient::Abort() { process_.WriteLine("abort"); }

std::string PythonWsClient::ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

std::string PythonWsClient::FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace vexa::proxy::testing

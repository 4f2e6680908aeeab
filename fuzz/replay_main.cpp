// Replays fuzz inputs without a fuzzer: every regular file below each argument
// (a file or a folder) is handed to the target once, in name order. An
// argument that yields no input fails, so a misplaced corpus is not a silent
// pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsBelow(const fs::path& root) {
  std::vector<fs::path> inputs;
  if (fs::is_regular_file(root)) {
    inputs.push_back(root);
    return inputs;
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

bool Replay(const fs::path& input) {
  std::ifstream file(input, std::ios::binary);
  if (!file) return false;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Like libFuzzer, hand over a heap block of exactly the input's size, so a
  // read past its end is caught by the sanitizers.
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus file or folder>...\n";
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const auto inputs = InputsBelow(argv[i]);
    if (inputs.empty()) {
      std::cerr << "no inputs below " << argv[i] << "\n";
      return 1;
    }
    for (const auto& input : inputs) {
      if (!Replay(input)) {
        std::cerr << "cannot read " << input << "\n";
        return 1;
      }
    }
    std::cout << inputs.size() << " inputs replayed from " << argv[i] << "\n";
  }
  return 0;
}

// The check and unpacking of a downloaded firmware package, beside the same
// work done by `openssl dgst -md5` and `unzip -q` on the same file in the same
// run as the floor. Not a test: it prints figures.
//
// vexa_download_bench [--megabytes N] [--repetitions R]
//
// Makes a package of about N megabytes (default 50): a few large images, some
// small files and a version file, deflated as the update server packs them;
// signs it once with a production key and once with a test key, and for each
// signature times R repetitions (default 5) of the service's check + unpack
// and of the two tools. Prints both medians, their ratio, and how far the
// service's resident memory rose above its level before each step.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/signature_verifier.h"
#include "download/signing_keys.h"
#include "download/zip_extractor.h"
#include "peak_memory.h"
#include "support/test_signing_key.h"
#include "support/zip_builder.h"
#include "test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexa::service::testing::ReadFile;
using vexa::service::testing::TempHome;
using vexa::test::TestSigningKey;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPageBytes = 4096;
// Of an image's pages, the share that is data; the rest is erased flash
// (0xFF), which deflates to almost nothing.
constexpr double kDataShare = 0.75;

struct Options {
  double megabytes = 50;
  int repetitions = 5;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--megabytes") {
      options.megabytes = std::max(1.0, std::stod(argv[i + 1]));
    } else if (name == "--repetitions") {
      options.repetitions = std::max(1, std::stoi(argv[i + 1]));
    }
  }
  return options;
}

// The service reads its keys from the test configuration of the run's home.
void WriteKeys(const TempHome& home, const TestSigningKey& production, const TestSigningKey& testing) {
  home.WriteTestConfig(nlohmann::json{{"signing_modulus", production.ModulusHex()},
                                      {"signing_test_modulus", testing.ModulusHex()},
                                      {"signing_exponent", production.ExponentHex()}}
                           .dump());
}

// A flash image: pages of pseudo-random data between erased pages.
std::string Image(std::size_t bytes, std::uint64_t seed) {
  std::string image(bytes, '\xff');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t page = 0; page * kPageBytes < bytes; ++page) {
    if (static_cast<double>(page % 100) >= kDataShare * 100) continue;
    const std::size_t end = std::min(bytes, (page + 1) * kPageBytes);
    for (std::size_t i = page * kPageBytes; i < end; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      image[i] = static_cast<char>(state >> 56);
    }
  }
  return image;
}

// Sized so that the deflated package comes out at about `megabytes`.
void WritePackage(const std::string& path, double megabytes) {
  const auto raw = static_cast<std::size_t>(megabytes * kMiB / kDataShare);
  vexa::test::ZipBuilder zip;
  zip.AddFile("versions.bin", R"({"package_version": "1.4.2", "camera": "1.4.2.17"})");
  zip.AddFile("camera/video.img", Image(raw / 2, 1));
  zip.AddFile("camera/eeprom.s19", Image(raw * 3 / 10, 2));
  zip.AddFile("hub/table_hub.bin", Image(raw * 3 / 20, 3));
  zip.AddFolder("audio/");
  for (int i = 0; i < 12; ++i) {
    zip.AddFile("audio/part" + std::to_string(i) + ".bin", Image(raw / 20 / 12, 10 + static_cast<std::uint64_t>(i)));
  }
  zip.AddFile("release-notes.txt", std::string(2048, 'n'));
  zip.Write(path);
}

// Runs a tool with its output discarded; false unless it exits with 0.
bool RunTool(std::vector<std::string> arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  std::vector<double> check_s, unpack_s, dgst_s, unzip_s;
  double check_rise_mib = 0;
  double unpack_rise_mib = 0;
};

// What the download manager does once both files are on disk.
void TimeService(const std::string& package, const std::string& signature, Figures& figures) {
  auto start = Clock::now();
  {
    const vexa::test::PeakMemory memory;
    const vexa::service::SignatureVerifier verifier(vexa::service::SigningKeys::FromTestConfig());
    if (!verifier.ValidateWithEitherKey(package, signature)) throw std::runtime_error("the check refused the package");
    figures.check_rise_mib = std::max(figures.check_rise_mib, static_cast<double>(memory.RiseKiB()) / 1024);
  }
  figures.check_s.push_back(Seconds(start));

  start = Clock::now();
  std::string folder;
  {
    const vexa::test::PeakMemory memory;
    if (vexa::service::ZipExtractor().UnzipFile(package, &folder) != 0) throw std::runtime_error("unpacking failed");
    figures.unpack_rise_mib = std::max(figures.unpack_rise_mib, static_cast<double>(memory.RiseKiB()) / 1024);
  }
  figures.unpack_s.push_back(Seconds(start));
  fs::remove_all(folder);
}

void TimeTools(const std::string& package, const std::string& folder, Figures& figures) {
  auto start = Clock::now();
  if (!RunTool({"openssl", "dgst", "-md5", package})) throw std::runtime_error("openssl dgst failed");
  figures.dgst_s.push_back(Seconds(start));
  start = Clock::now();
  if (!RunTool({"unzip", "-q", package, "-d", folder})) throw std::runtime_error("unzip failed");
  figures.unzip_s.push_back(Seconds(start));
  fs::remove_all(folder);
}

void Report(const char* key, const Figures& figures) {
  const double check = Median(figures.check_s);
  const double unpack = Median(figures.unpack_s);
  const double dgst = Median(figures.dgst_s);
  const double unzip = Median(figures.unzip_s);
  std::vector<double> service_total;
  std::vector<double> tools_total;
  for (std::size_t i = 0; i < figures.check_s.size(); ++i) {
    service_total.push_back(figures.check_s[i] + figures.unpack_s[i]);
    tools_total.push_back(figures.dgst_s[i] + figures.unzip_s[i]);
  }
  const double service = Median(service_total);
  const double tools = Median(tools_total);
  std::printf("%-10s service %.3f s (check %.3f + unpack %.3f)  tools %.3f s (dgst %.3f + unzip %.3f)  ratio %.2f\n",
              key, service, check, unpack, tools, dgst, unzip, service / tools);
  std::printf("%-10s memory rise: check %.1f MiB, unpack %.1f MiB\n", key, figures.check_rise_mib,
              figures.unpack_rise_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // A private home for the run: everything made here goes with it.
  const TempHome home;
  const auto in_home = [&](const char* name) { return (home.root() / name).string(); };
  const TestSigningKey production;
  const TestSigningKey testing;
  WriteKeys(home, production, testing);

  const std::string package = in_home("firmware.bin");
  WritePackage(package, options.megabytes);
  std::printf("package %.1f MiB, %d repetitions\n", static_cast<double>(fs::file_size(package)) / kMiB,
              options.repetitions);

  const std::string signature = in_home("firmware.bin.sig");
  {
    const auto bytes = vexa::test::Bytes(ReadFile(package));
    std::ofstream(signature, std::ios::binary) << vexa::test::ToHex(production.Sign(bytes));
    home.Write("test-key.sig", vexa::test::ToHex(testing.Sign(bytes)));
  }
  const struct {
    const char* name;
    std::string signature;
  } keys[] = {{"production", signature}, {"test key", in_home("test-key.sig")}};

  try {
    for (const auto& key : keys) {
      Figures figures;
      for (int i = 0; i < options.repetitions; ++i) {
        TimeService(package, key.signature, figures);
        TimeTools(package, in_home("tools-unzipped"), figures);
      }
      Report(key.name, figures);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

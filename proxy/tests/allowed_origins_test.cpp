/*
 * Checks the allowed origins the configuration manager reads: each case writes its text into a
 * file in a fresh temporary folder, loads it and compares the list, which is empty unless the key
 * holds an array of texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "proxy_configuration_manager.h"

namespace vexa::proxy {
namespace {

std::vector<std::string> AllowedOriginsOf(const std::string& contents) {
  // mkdtemp rewrites the trailing X's in place, so the pattern has to be a writable array; the
  // folder is removed once the origins are copied out.
  char pattern[] = "/tmp/vexa-origins-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  const auto path = folder / "VexaTovrenServer.config";
  std::ofstream(path) << contents;
  auto origins = ProxyConfigurationManager::Load(path.string())->GetAllowedOrigins();
  std::filesystem::remove_all(folder);
  return origins;
}

TEST(AllowedOriginsTest, ReadFromTheConfiguration) {
  using Origins = std::vector<std::string>;
  EXPECT_EQ(AllowedOriginsOf("{}"), Origins{});
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": []})"), Origins{});
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": ["https://app.example.com", "http://a.test:81"]})"),
            (Origins{"https://app.example.com", "http://a.test:81"}));
  // Anything but an array of texts allows nothing beyond localhost.
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": "https://app.example.com"})"), Origins{});
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": ["https://app.example.com", 7]})"), Origins{});
  EXPECT_EQ(AllowedOriginsOf("[1]"), Origins{});
}

}  // namespace
}  // namespace vexa::proxy

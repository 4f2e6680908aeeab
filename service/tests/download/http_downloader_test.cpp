/*
 * Tests HttpDownloader against local servers, checking what each DownloadFromURL call returns, the
 * file it leaves and the line it logs. A plain HTTP server is shared by the fixture, ClosedPort
 * provides a port that refuses connections, and SelfSignedHttpsServer serves over TLS with a
 * certificate that only the issuer check can refuse. The cases cover success through redirects,
 * each failure's code and logged reason, the exact size cap, the speed and total-time limits, and
 * a full disk made from a small tmpfs in a private mount namespace. They also cover refusing empty
 * arguments, existing files and symlinks, and turning TLS verification on and off. Each test logs
 * to its own file in a temporary home, which Log() reads back.
 */
#include "download/http_downloader.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/vexa_core_error.h"
#include "logging/service_logger.h"
#include "support/local_http_server.h"
#include "test_env.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using test::LocalHttpServer;
using ::testing::HasSubstr;

// A path that cannot be opened leaves the stream failed, so both iterators compare equal at once
// and the result is an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback port that nothing listens on: bound, never listened to, so the
// kernel refuses connections to it for as long as the socket is held.
class ClosedPort {
 public:
  // The socket is made in the initializer so that fd_ exists before the body binds it.
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zero-initialized sin_port asks the kernel for any free port, and getsockname then reads
    // back the port it chose.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An HTTPS server on 127.0.0.1 whose certificate names 127.0.0.1 but is
// signed by itself, so only the check of who signed it can refuse it.
class SelfSignedHttpsServer {
 public:
  // Members are built in declaration order, key_ then cert_ then server_, so MakeCertificate
  // already sees both pointers; moving server_ above them would sign with unset members.
  SelfSignedHttpsServer() : key_(EVP_RSA_gen(2048)), cert_(X509_new()), server_(MakeCertificate(), key_) {
    server_.Get("/file", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("over tls", "application/octet-stream");
    });
    // The wait on is_running keeps a test from connecting before the listening thread accepts,
    // which would look like a refused connection.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SelfSignedHttpsServer() {
    // stop must come before join, because listen_after_bind returns only once the server is
    // stopped.
    server_.stop();
    thread_.join();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  X509* MakeCertificate() {
    // Version value 2 is X.509 v3, the version that carries the subject alternative name extension
    // added below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // The certificate is valid from a minute ago to an hour ahead, so its dates cannot be the
    // reason it is refused.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // The issuer is the subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert_, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert_, key_, EVP_sha256());
    return cert_;
  }

  EVP_PKEY* key_;
  X509* cert_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class HttpDownloaderTest : public ::testing::Test {
 protected:
  // curl's global state is set up once for the whole suite and released after its last test.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  // Logger::Destroy in TearDown lets the next test initialize a fresh log in its own temporary
  // home.
  void SetUp() override { Logger::Get()->Initialize(LogPath(), "http-downloader-test"); }
  void TearDown() override { Logger::Destroy(); }

  std::string LocalPath(const std::string& name) const { return home_.root().string() + "/" + name; }
  std::string LogPath() const { return LocalPath("service.log"); }
  std::string Log() const { return service::testing::ReadFile(LogPath()); }

  // Limits small enough to reach in a test.
  static HttpDownloader::Limits TightLimits() {
    // Only these two limits change: 1 s and 65536 bytes are the numbers the expected log lines
    // quote.
    HttpDownloader::Limits limits;
    limits.low_speed_seconds = 1;
    limits.max_file_bytes = 64 * 1024;
    return limits;
  }

  service::testing::TempHome home_;
  LocalHttpServer server_;
};

// Default limits apply here, and the body is larger than the tight cap of 65536 bytes.
TEST_F(HttpDownloaderTest, WritesTheBodyOfA200AndFollowsRedirects) {
  const std::string body(100000, 'x');
  server_.Serve("/file", body);
  server_.Redirect("/moved", "/file");
  server_.Redirect("/moved-twice", "/moved");

  for (const std::string path : {"/file", "/moved", "/moved-twice"}) {
    SCOPED_TRACE(path);
    const std::string local = LocalPath(path.substr(1));
    ASSERT_EQ(HttpDownloader().DownloadFromURL(server_.BaseUrl() + path, local, true), 0);
    EXPECT_EQ(ReadAll(local), body);
    // Masking with perms::all compares only the permission bits, so the file must be exactly owner
    // read and write (0600).
    EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A failing case must return its code, leave no file at the local path and log its reason after
// the URL.
TEST_F(HttpDownloaderTest, EveryFailureGivesItsCodeLeavesNoFileAndLogsWhy) {
  const std::string big(100 * 1024, 'b');
  server_.Serve("/error", "boom", 500);
  server_.Serve("/forbidden", "no", 403);
  server_.Redirect("/to-missing", "/missing");
  // A redirect to itself never ends, so it is cut by the redirect limit.
  server_.Redirect("/loop", "/loop");
  server_.Redirect("/to-file", "file:///etc/passwd");
  server_.Stall("/stall", std::string(1000, 's'));
  server_.Truncate("/truncated", std::string(1000, 't'));
  // Both bodies are 102400 bytes, past the tight cap: one with a stated length and one sent in
  // chunks.
  server_.Serve("/too-big", big);
  server_.ServeChunked("/too-big-chunked", big);
  ClosedPort closed;
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/file";

  struct Case {
    std::string url;
    int code;
    std::string why;
  };
  const Case cases[] = {
      {server_.BaseUrl() + "/missing", kDownloadFileNotFound, "the server answered HTTP status 404"},
      {server_.BaseUrl() + "/to-missing", kDownloadFileNotFound, "the server answered HTTP status 404"},
      {server_.BaseUrl() + "/error", kDownloadFailed, "the server answered HTTP status 500"},
      {server_.BaseUrl() + "/forbidden", kDownloadFailed, "the server answered HTTP status 403"},
      {server_.BaseUrl() + "/loop", kDownloadFailed, "too many redirects (more than 5)"},
      {server_.BaseUrl() + "/to-file", kDownloadFailed, "not an http or https address"},
      {server_.BaseUrl() + "/stall", kDownloadFailed, "too slow: less than 1024 bytes a second for 1 s"},
      {server_.BaseUrl() + "/truncated", kDownloadFailed, "the connection closed before the end"},
      {server_.BaseUrl() + "/too-big", kDownloadFailed, "larger than 65536 bytes"},
      {server_.BaseUrl() + "/too-big-chunked", kDownloadFailed, "larger than 65536 bytes"},
      {closed_url, kDownloadFailed, "no connection"},
      {"file:///etc/passwd", kDownloadFailed, "not an http or https address"},
      {"ftp://127.0.0.1/file", kDownloadFailed, "not an http or https address"},
  };
  // Each case writes to its own path, "out0", "out1" and so on, so a file left by one case cannot
  // change how the next is treated.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string local = LocalPath("out" + std::to_string(n++));
    EXPECT_EQ(HttpDownloader(TightLimits()).DownloadFromURL(c.url, local, true), c.code);
    EXPECT_FALSE(fs::exists(local));
    // The log grows across cases, so each reason is matched together with its own URL.
    EXPECT_THAT(Log(), HasSubstr("error - Download of " + c.url + " failed: " + c.why));
  }
  // Six hits are one first request plus five followed redirects; a sixth redirect is refused as
  // "more than 5".
  EXPECT_EQ(server_.Hits("/loop"), 6) << "the first request and five redirects";
}

// The size cap is the largest file taken, whether the body's length is
// announced or it comes in chunks: a file of exactly the cap arrives whole,
// and one byte more is refused.
TEST_F(HttpDownloaderTest, AFileOfExactlyTheSizeCapIsTakenAndOneByteMoreIsNot) {
  const HttpDownloader::Limits limits = TightLimits();
  // With the tight limits, at_cap is 65536 bytes and past_cap is 65537.
  const std::string at_cap(limits.max_file_bytes, 'c');
  const std::string past_cap = at_cap + "c";
  server_.Serve("/at-cap", at_cap);
  server_.ServeChunked("/at-cap-chunked", at_cap);
  server_.Serve("/past-cap", past_cap);
  server_.ServeChunked("/past-cap-chunked", past_cap);
  for (const std::string path : {"/at-cap", "/at-cap-chunked"}) {
    SCOPED_TRACE(path);
    const std::string local = LocalPath(path.substr(1));
    // The log is printed on failure, to show why a download at the cap was refused.
    EXPECT_EQ(HttpDownloader(limits).DownloadFromURL(server_.BaseUrl() + path, local, true), 0) << Log();
    EXPECT_EQ(ReadAll(local), at_cap);
  }
  for (const std::string path : {"/past-cap", "/past-cap-chunked"}) {
    SCOPED_TRACE(path);
    const std::string local = LocalPath(path.substr(1));
    EXPECT_EQ(HttpDownloader(limits).DownloadFromURL(server_.BaseUrl() + path, local, true), kDownloadFailed);
    EXPECT_FALSE(fs::exists(local));
    EXPECT_THAT(Log(), HasSubstr("Download of " + server_.BaseUrl() + path + " failed: larger than 65536 bytes"));
  }
}

// The production bounds with a shorter window, so that the cut comes in
// seconds: a trickle of 2 bytes a second is far below any working link.
TEST_F(HttpDownloaderTest, ATrickleBelowTheMinimumSpeedIsCut) {
  HttpDownloader::Limits limits;
  limits.low_speed_seconds = 2;
  // Uncut, the trickle would take 40 s and arrive whole.
  server_.Pace("/trickle", std::string(80, 't'), 2);
  const std::string local = LocalPath("trickle");
  EXPECT_EQ(HttpDownloader(limits).DownloadFromURL(server_.BaseUrl() + "/trickle", local, true), kDownloadFailed);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_THAT(Log(), HasSubstr("failed: too slow: less than " + std::to_string(limits.low_speed_bytes_per_second) +
                               " bytes a second for 2 s"));
}

TEST_F(HttpDownloaderTest, TheWholeTransferIsCutAtItsTotalBound) {
  HttpDownloader::Limits limits;
  limits.total_seconds = 2;
  // Well above the minimum speed, but 30 s long uncut.
  const std::size_t rate = 8 * static_cast<std::size_t>(limits.low_speed_bytes_per_second);
  server_.Pace("/long", std::string(30 * rate, 'l'), rate);
  const std::string local = LocalPath("long");
  EXPECT_EQ(HttpDownloader(limits).DownloadFromURL(server_.BaseUrl() + "/long", local, true), kDownloadFailed);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_THAT(Log(), HasSubstr("failed: not done within 2 s"));
}

// Runs `body` on a thread of its own whose mount namespace has a tmpfs of
// `bytes` over `folder`. Empty, or the step the system refused.
std::string WithSmallTmpfs(const fs::path& folder, std::size_t bytes, const std::function<void()>& body) {
  std::string refused;
  // unshare(CLONE_NEWNS) changes only the calling thread's namespace, so the mounts stay with this
  // thread, and join ensures that body has finished before results are read.
  std::thread([&] {
    // CLONE_NEWNS alone may be unshared by one thread of many.
    if (unshare(CLONE_NEWNS) != 0) {
      refused = std::string("unshare: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("mount / private: ") + std::strerror(errno);
    } else if (const std::string size = "size=" + std::to_string(bytes);
               mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      refused = std::string("mount tmpfs: ") + std::strerror(errno);
    } else {
      body();
    }
  }).join();
  return refused;
}

TEST_F(HttpDownloaderTest, AFullDiskFailsTheTransferAndIsLogged) {
  const fs::path small = home_.root() / "small";
  fs::create_directory(small);
  // 256 KiB cannot fit in the 64 KiB tmpfs, so writing must fail partway through.
  server_.Serve("/file", std::string(256 * 1024, 'f'));
  const std::string local = (small / "file").string();
  int code = -1;
  bool left = true;
  // code and left are set on the other thread by reference and read only after WithSmallTmpfs has
  // joined it.
  const std::string refused = WithSmallTmpfs(small, 64 * 1024, [&] {
    code = HttpDownloader().DownloadFromURL(server_.BaseUrl() + "/file", local, true);
    left = fs::exists(local);
  });
  // When any step is refused, the refusal names the step and the test is skipped, not failed.
  if (!refused.empty()) GTEST_SKIP() << "no small tmpfs to fill: " << refused;
  EXPECT_EQ(code, kDownloadFailed);
  EXPECT_FALSE(left);
  EXPECT_THAT(Log(), HasSubstr("failed: cannot write the file: disk full"));
}

TEST_F(HttpDownloaderTest, RefusesEmptyArgumentsAndAnExistingFile) {
  server_.Serve("/file", "new");
  const std::string url = server_.BaseUrl() + "/file";
  // An empty URL and an empty path each have their own code.
  EXPECT_EQ(HttpDownloader().DownloadFromURL("", LocalPath("a"), true), kDownloadInvalidUrl);
  EXPECT_EQ(HttpDownloader().DownloadFromURL(url, "", true), kDownloadInvalidFilePath);

  // A file already at the path is not ours: neither written nor removed.
  const std::string existing = LocalPath("existing");
  std::ofstream(existing) << "old";
  EXPECT_EQ(HttpDownloader().DownloadFromURL(url, existing, true), kDownloadFailed);
  EXPECT_EQ(ReadAll(existing), "old");

  // Nor is a symlink followed to where it points.
  const std::string link = LocalPath("link");
  fs::create_symlink(existing, link);
  EXPECT_EQ(HttpDownloader().DownloadFromURL(url, link, true), kDownloadFailed);
  EXPECT_EQ(ReadAll(existing), "old");
  // Zero hits shows that every refusal here happens before any request is sent.
  EXPECT_EQ(server_.Hits("/file"), 0);
}

TEST_F(HttpDownloaderTest, HttpsPeerIsVerifiedUnlessSecurityIsTurnedOff) {
  SelfSignedHttpsServer https;
  // With verification on, the self-signed certificate is refused and nothing is written; with it
  // off, the same server's body arrives.
  EXPECT_EQ(HttpDownloader().DownloadFromURL(https.Url(), LocalPath("checked"), true), kDownloadFailed);
  EXPECT_FALSE(fs::exists(LocalPath("checked")));
  ASSERT_EQ(HttpDownloader().DownloadFromURL(https.Url(), LocalPath("unchecked"), false), 0);
  EXPECT_EQ(ReadAll(LocalPath("unchecked")), "over tls");
}

}  // namespace
}  // namespace vexa::service

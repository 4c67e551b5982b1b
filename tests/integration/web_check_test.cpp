// The web front's checks of -check, run by the real programs: the port free,
// held by a foreign program, held by a program of this service that
// serves over HTTPS, and the certificate files as a workstation may have them.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/check_report.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// What `program -check -checkJson` reported with `conf` for a configuration.
struct Report : testing::CheckReport {
  int exitStatus = -1;
  std::string text;  // as written, for failure messages

  bool AnyFailed() const { return !Failed().empty(); }
};

Report RunCheck(const std::string& program, const std::filesystem::path& dir,
                const std::string& conf) {
  testing::WriteFile(dir / "check.json", conf);
  std::string out;
  std::string err;
  const auto exit = testing::RunProcess(
      {program, "-check", "-checkJson", "-confFilePath", (dir / "check.json").string()}, dir, &out,
      &err);
  Report report;
  report.exitStatus = exit.status;
  report.text = out + err;
  auto parsed = testing::ParseCheckReport(out);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message << "\n" << report.text;
    return report;
  }
  static_cast<testing::CheckReport&>(report) = std::move(*parsed);
  return report;
}

std::string ServerConf(std::uint16_t port, const std::string& more = "") {
  return R"({"server": {"server_port": )" + std::to_string(port) +
         (more.empty() ? "" : ", " + more) + "}}";
}

constexpr const char* kTls =
    R"("use_ssl": true, "cert_file_path": "cert.pem", "key_file_path": "key.pem")";

class WebCheckTest : public ::testing::Test {
 protected:
  // The exit status says whether anything failed, whatever the other checks found.
  static void ExpectExitStatusAgrees(const Report& report) {
    EXPECT_EQ(report.exitStatus, report.AnyFailed() ? 1 : 0) << report.text;
    EXPECT_EQ(report.status == "fail", report.AnyFailed()) << report.text;
  }

  testing::TempDir dir_;
};

TEST_F(WebCheckTest, AFreePortIsOk) {
  const std::uint16_t port = testing::FreePort();
  const Report report = RunCheck(TAVRO_SCANNER_CONSOLE_PATH, dir_.path(), ServerConf(port));
  EXPECT_EQ(report["web_front.port"].status, "ok") << report.text;
  EXPECT_EQ(report["web_front.port"].detail,
            "port " + std::to_string(port) + " on 127.0.0.1 and ::1 is free");
  EXPECT_EQ(report["web_front.tls"].status, "ok") << report.text;
  EXPECT_THAT(report["web_front.tls"].detail, HasSubstr("plain HTTP"));
  ExpectExitStatusAgrees(report);
}

// A socket this test listens on itself: the test is the foreign program.
TEST_F(WebCheckTest, APortHeldByAForeignProgramFailsNamingIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = held.local_endpoint().port();
  std::string self = testing::ReadFile("/proc/self/comm");
  self.erase(self.find_last_not_of('\n') + 1);

  const Report report = RunCheck(TAVRO_SCANNER_CONSOLE_PATH, dir_.path(), ServerConf(port));
  const testing::CheckEntry& line = report["web_front.port"];
  EXPECT_EQ(line.status, "fail") << report.text;
  EXPECT_EQ(line.detail, "port " + std::to_string(port) + " on 127.0.0.1 is taken by " + self +
                             " (pid " + std::to_string(::getpid()) + ")");
  EXPECT_THAT(line.fix, HasSubstr("Stop " + self));
  EXPECT_EQ(report.exitStatus, 1);
  ExpectExitStatusAgrees(report);
}

// The usual case in the field: the check beside the running service. The
// other program of this service on the same port is told it cannot serve.
TEST_F(WebCheckTest, APortServedByAProgramOfThisServiceOverHttps) {
  testing::ServiceUnderTest console(TAVRO_SCANNER_CONSOLE_PATH);
  const testing::TestCertificate certificate{testing::CertificateOptions{}};
  testing::WriteFile(console.Dir() / "cert.pem", certificate.CertificatePem());
  testing::WriteFile(console.Dir() / "key.pem", certificate.KeyPem());
  const auto started = console.Start({.server = kTls});
  ASSERT_TRUE(started) << started.error().message;
  const std::string served = "port " + std::to_string(console.Port()) +
                             " on 127.0.0.1 is served by scanner_console (pid " +
                             std::to_string(console->Pid()) +
                             "), which answers GET /readers (HTTP ";

  const Report same =
      RunCheck(TAVRO_SCANNER_CONSOLE_PATH, console.Dir().path(), ServerConf(console.Port(), kTls));
  EXPECT_EQ(same["web_front.port"].status, "ok") << same.text;
  EXPECT_THAT(same["web_front.port"].detail, HasSubstr(served));
  EXPECT_THAT(same["web_front.port"].detail, HasSubstr("this program, running already"));
  for (const char* id : {"web_front.tls.files", "web_front.tls.names", "web_front.tls.validity"}) {
    EXPECT_EQ(same[id].status, "ok") << id << ": " << same.text;
  }
  // A self-signed certificate that this machine does not trust.
  EXPECT_EQ(same["web_front.tls.chain"].status, "warn") << same.text;
  ExpectExitStatusAgrees(same);

  const Report other =
      RunCheck(TAVRO_MIX_CONSOLE_PATH, console.Dir().path(), ServerConf(console.Port(), kTls));
  EXPECT_EQ(other["web_front.port"].status, "warn") << other.text;
  EXPECT_THAT(other["web_front.port"].detail, HasSubstr(served));
  EXPECT_THAT(other["web_front.port"].detail, HasSubstr("another program of this service"));
  EXPECT_TRUE(console->Running());
}

TEST_F(WebCheckTest, TellsWhatIsWrongWithTheCertificateFiles) {
  using std::chrono::system_clock;
  const auto now = system_clock::now();
  testing::CertificateOptions expired;
  expired.validFrom = now - std::chrono::days(400);
  expired.validUntil = now - std::chrono::days(1);
  testing::CertificateOptions localhostOnly;
  localhostOnly.names = {"DNS:localhost"};
  const testing::TestCertificate good{testing::CertificateOptions{}};
  const testing::TestCertificate old{expired};
  const testing::TestCertificate narrow{localhostOnly};
  const testing::TestCertificate other{testing::CertificateOptions{}};

  struct Case {
    std::string name;
    const testing::TestCertificate& certificate;
    const testing::TestCertificate& key;
    std::map<std::string, std::string> statuses;
    std::string failed;  // what the detail of the one that failed says, in its words
  };
  const Case cases[] = {
      {"good",
       good,
       good,
       {{"web_front.tls.files", "ok"},
        {"web_front.tls.names", "ok"},
        {"web_front.tls.validity", "ok"},
        {"web_front.tls.chain", "warn"}},
       ""},
      {"expired",
       old,
       old,
       {{"web_front.tls.files", "ok"},
        {"web_front.tls.names", "ok"},
        {"web_front.tls.validity", "fail"}},
       "the certificate expired on "},
      {"another certificate's key",
       good,
       other,
       {{"web_front.tls.files", "fail"}, {"web_front.tls.validity", "ok"}},
       "key.pem does not match the certificate in cert.pem"},
      {"localhost only",
       narrow,
       narrow,
       {{"web_front.tls.files", "ok"}, {"web_front.tls.names", "warn"}},
       ""},
  };
  const std::uint16_t port = testing::FreePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir_ / "cert.pem", c.certificate.CertificatePem());
    testing::WriteFile(dir_ / "key.pem", c.key.KeyPem());
    const Report report = RunCheck(TAVRO_SCANNER_CONSOLE_PATH, dir_.path(), ServerConf(port, kTls));
    for (const auto& [id, status] : c.statuses) {
      EXPECT_EQ(report[id].status, status) << id << ": " << report.text;
      if (status == "fail") {
        EXPECT_THAT(report[id].detail, HasSubstr(c.failed));
      }
    }
    if (!c.failed.empty()) {
      EXPECT_EQ(report.exitStatus, 1) << report.text;
    }
    ExpectExitStatusAgrees(report);
  }
}

}  // namespace
}  // namespace tavro

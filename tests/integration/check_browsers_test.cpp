// -check of a real program, reading browser policy files written into a
// private mount namespace (a temporary folder over /etc/opt, over
// /etc/chromium where there is one, and over Firefox's policy folders where
// there are some), so that the machine's own policies are never read or
// touched. Needs root, for the namespace's mounts.
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/check_report.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const std::string kChromeFolder = "/etc/opt/chrome/policies/managed";
const std::string kChromiumFolder = "/etc/chromium/policies/managed";
const std::string kFirefoxSystemFolder = "/etc/firefox/policies";
// Where Firefox is installed, each with its distribution folder.
const std::vector<std::string> kFirefoxInstallations = {"/usr/lib/firefox-esr", "/usr/lib/firefox",
                                                        "/usr/lib64/firefox", "/opt/firefox"};

struct Report : testing::CheckReport {
  int exitStatus = -1;
  std::string text;  // as written, for failure messages
};

class CheckBrowsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root, for the mounts of a private namespace over /etc";
    }
    ASSERT_TRUE(fs::is_directory("/etc/opt")) << "no /etc/opt to mount over";
    unshare_ = testing::FindProgram("unshare");
    ASSERT_FALSE(unshare_.empty()) << "unshare is not on PATH (Debian package util-linux)";
    fs::create_directories(dir_ / "opt");
    fs::create_directories(dir_ / "chromium");
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "firefox");
  }

  // This machine's Firefox installation, whose distribution folder the
  // namespace replaces by our "firefox" folder; empty without Firefox.
  static std::string FirefoxInstallation() {
    for (const std::string& installation : kFirefoxInstallations) {
      if (fs::is_directory(fs::path(installation) / "distribution")) {
        return installation;
      }
    }
    return "";
  }

  // Firefox's policies.json in the installation's distribution folder.
  void WriteFirefoxPolicies(const std::string& text) {
    testing::WriteFile(dir_ / "firefox" / "policies.json", text);
  }

  // A file of the private /etc/opt or /etc/chromium, by its path there.
  void Write(const std::string& path, const std::string& text) {
    const std::string folder = path.starts_with("/etc/opt/") ? "opt" : "chromium";
    const fs::path file =
        dir_ / folder / path.substr(path.starts_with("/etc/opt/") ? 9 : 14);  // after the mount
    fs::create_directories(file.parent_path());
    testing::WriteFile(file, text);
  }

  static bool HasChromium() { return fs::is_directory("/etc/chromium"); }

  // scanner_console -check -checkJson with `allowedHosts`, in a mount
  // namespace of its own with our folders over the machine's.
  Report Check(const std::string& allowedHosts) {
    // A free port: the web front's check then finds nothing of another test's.
    testing::WriteFile(dir_ / "conf.json", R"({"server": {"server_port": )" +
                                               std::to_string(testing::FreePort()) +
                                               R"(, "allowed_hosts": ")" + allowedHosts + R"("}})");
    std::string script = "set -e; mount --bind \"$1\" /etc/opt; ";
    if (HasChromium()) {
      script += "mount --bind \"$2\" /etc/chromium; ";
    }
    // Chromium's other folder, where a machine has it, must not add its own.
    if (fs::is_directory("/etc/chromium-browser")) {
      script += "mount --bind \"$3\" /etc/chromium-browser; ";
    }
    // Firefox: the system's policies.json, which would win, hidden; our
    // folder over the installation's distribution folder.
    if (fs::is_directory(kFirefoxSystemFolder)) {
      script += "mount --bind \"$3\" " + kFirefoxSystemFolder + "; ";
    }
    if (const std::string installation = FirefoxInstallation(); !installation.empty()) {
      // The folder may be a link (Debian's is one into /usr/share).
      script += "mount --bind \"$5\" \"" +
                fs::canonical(fs::path(installation) / "distribution").string() + "\"; ";
    }
    script += "exec \"$0\" -check -checkJson -confFilePath \"$4\"";
    testing::Process process(
        {unshare_, "--mount", "sh", "-c", script, TAVRO_SCANNER_CONSOLE_PATH,
         (dir_ / "opt").string(), (dir_ / "chromium").string(), (dir_ / "empty").string(),
         (dir_ / "conf.json").string(), (dir_ / "firefox").string()},
        dir_.path());
    process.CloseStdin();
    Report report;
    report.exitStatus = process.Wait().status;
    report.text = process.Stdout() + process.Stderr();
    auto parsed = testing::ParseCheckReport(process.Stdout());
    if (!parsed) {
      ADD_FAILURE() << parsed.error().message << "\n" << report.text;
      return report;
    }
    static_cast<testing::CheckReport&>(report) = std::move(*parsed);
    return report;
  }

  testing::TempDir dir_;
  std::string unshare_;
};

TEST_F(CheckBrowsersTest, ReadsThePoliciesAsTheBrowsersFindThem) {
  // Chrome: every page allowed, by the two policies from two files; a file
  // that is not .json is not a policy file.
  Write(kChromeFolder + "/10-clinic.json",
        R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.test"]})");
  Write(kChromeFolder + "/20-loopback.json",
        R"({"LoopbackNetworkAllowedForUrls": ["[*.]clinic.test"],})");
  Write(kChromeFolder + "/notes.txt", "not a policy");
  // Chromium: one page allowed, one for plain http only, one not at all, and
  // a file that does not parse.
  Write(kChromiumFolder + "/a.json",
        R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.test",
                                                  "http://portal.clinic.test:8443"]})");
  Write(kChromiumFolder + "/broken.json", "{\"LoopbackNetworkAllowedForUrls\": [");

  const Report report = Check("mis.clinic.test,portal.clinic.test:8443,other.clinic.test");
  // The browsers' findings are warnings at worst; what fails is the scanner,
  // whose port this configuration leaves unset.
  EXPECT_EQ(report.Failed(), std::vector<std::string>{"scanner.port"}) << report.text;
  EXPECT_EQ(report.exitStatus, 1) << report.text;
  EXPECT_EQ(report.status, "fail") << report.text;

  ASSERT_THAT(report.Of("browser.chrome"), SizeIs(1)) << report.text;
  const testing::CheckEntry chrome = report.Of("browser.chrome")[0];
  EXPECT_EQ(chrome.status, "ok");
  EXPECT_EQ(chrome.detail,
            "Google Chrome lets these pages reach this computer without asking: "
            "https://mis.clinic.test (LocalNetworkAccessAllowedForUrls \"https://mis.clinic.test\" "
            "in " +
                kChromeFolder +
                "/10-clinic.json); https://portal.clinic.test:8443 (LoopbackNetworkAllowedForUrls "
                "\"[*.]clinic.test\" in " +
                kChromeFolder +
                "/20-loopback.json); https://other.clinic.test (LoopbackNetworkAllowedForUrls "
                "\"[*.]clinic.test\" in " +
                kChromeFolder + "/20-loopback.json)");

  // The service host is looked at too: on a machine without systemd it says so.
  ASSERT_THAT(report.Of("service_host"), Not(IsEmpty())) << report.text;
  if (!fs::is_directory("/run/systemd/system")) {
    EXPECT_EQ(report.Of("service_host")[0].status, "skipped");
    EXPECT_THAT(report.Of("service_host")[0].detail, HasSubstr("systemd is not running"));
  }

  if (!HasChromium()) {
    return;
  }
  const std::vector<testing::CheckEntry> chromium = report.Of("browser.chromium");
  ASSERT_THAT(chromium, SizeIs(2)) << report.text;
  EXPECT_EQ(chromium[0].status, "warn");
  EXPECT_THAT(chromium[0].detail,
              HasSubstr("Chromium will ask the receptionist to allow access to this device for "
                        "https://portal.clinic.test:8443, https://other.clinic.test; its policies "
                        "allow only the plain http pages http://portal.clinic.test:8443"));
  EXPECT_EQ(chromium[0].fix,
            "Add https://portal.clinic.test:8443, https://other.clinic.test to "
            "LocalNetworkAccessAllowedForUrls in " +
                kChromiumFolder +
                "/a.json: \"LocalNetworkAccessAllowedForUrls\": [\"https://mis.clinic.test\", "
                "\"http://portal.clinic.test:8443\", \"https://portal.clinic.test:8443\", "
                "\"https://other.clinic.test\"]");
  EXPECT_EQ(chromium[1].status, "warn");
  EXPECT_THAT(chromium[1].detail, HasSubstr("the policy file " + kChromiumFolder +
                                            "/broken.json cannot be used (not JSON: "));
}

TEST_F(CheckBrowsersTest, ThePolicyItProposesIsOneTheBrowserTakes) {
  fs::create_directories(dir_ / "opt" / "chrome" / "policies" / "managed");
  const Report before = Check("mis.clinic.test");
  ASSERT_THAT(before.Of("browser.chrome"), SizeIs(1)) << before.text;
  const testing::CheckEntry asked = before.Of("browser.chrome")[0];
  EXPECT_EQ(asked.status, "warn");
  EXPECT_THAT(asked.detail, HasSubstr("for https://mis.clinic.test"));
  const std::string prefix =
      "Write " + kChromeFolder + "/tavro.json (as root, making its folder if need be): ";
  ASSERT_THAT(asked.fix, ::testing::StartsWith(prefix));

  Write(kChromeFolder + "/tavro.json", asked.fix.substr(prefix.size()));
  const Report after = Check("mis.clinic.test");
  ASSERT_THAT(after.Of("browser.chrome"), SizeIs(1)) << after.text;
  EXPECT_EQ(after.Of("browser.chrome")[0].status, "ok") << after.text;
  EXPECT_THAT(after.Of("browser.chrome")[0].detail, HasSubstr(kChromeFolder + "/tavro.json"));
}

TEST_F(CheckBrowsersTest, WithEveryOriginAdmittedThereIsNoPageToLookFor) {
  fs::create_directories(dir_ / "opt" / "chrome" / "policies" / "managed");
  const Report report = Check("*");
  ASSERT_THAT(report.Of("browser.chrome"), SizeIs(1)) << report.text;
  EXPECT_EQ(report.Of("browser.chrome")[0].status, "skipped");
  EXPECT_THAT(report.Of("browser.chrome")[0].detail, HasSubstr("see the origins check"));
}

TEST_F(CheckBrowsersTest, ReadsFirefoxsPolicyFromItsDistributionFolder) {
  const std::string installation = FirefoxInstallation();
  if (installation.empty()) {
    GTEST_SKIP() << "Firefox is not installed (Debian package firefox-esr)";
  }
  const Report before = Check("mis.clinic.test,portal.clinic.test:8443");
  ASSERT_THAT(before.Of("browser.firefox"), SizeIs(1)) << before.text;
  EXPECT_EQ(before.Of("browser.firefox")[0].status, "warn");
  EXPECT_THAT(before.Of("browser.firefox")[0].detail,
              HasSubstr("Mozilla Firefox will ask the receptionist to allow access to this device "
                        "for https://mis.clinic.test, https://portal.clinic.test:8443"));
  EXPECT_THAT(before.Of("browser.firefox")[0].fix,
              HasSubstr("Write " + kFirefoxSystemFolder + "/policies.json"));

  WriteFirefoxPolicies(
      R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["mis.clinic.test"]}}})");
  const Report one = Check("mis.clinic.test,portal.clinic.test:8443");
  ASSERT_THAT(one.Of("browser.firefox"), SizeIs(1)) << one.text;
  EXPECT_EQ(one.Of("browser.firefox")[0].status, "warn");
  EXPECT_THAT(one.Of("browser.firefox")[0].detail,
              HasSubstr("for https://portal.clinic.test:8443; allowed: https://mis.clinic.test "
                        "(SkipDomains \"mis.clinic.test\" in " +
                        installation + "/distribution/policies.json)"));

  WriteFirefoxPolicies(
      R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["*.clinic.test"]}}})");
  const Report all = Check("mis.clinic.test,portal.clinic.test:8443");
  ASSERT_THAT(all.Of("browser.firefox"), SizeIs(1)) << all.text;
  EXPECT_EQ(all.Of("browser.firefox")[0].status, "ok") << all.text;

  WriteFirefoxPolicies(R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["x",]}}})");
  const Report broken = Check("mis.clinic.test");
  ASSERT_THAT(broken.Of("browser.firefox"), SizeIs(2)) << broken.text;
  EXPECT_EQ(broken.Of("browser.firefox")[1].status, "warn");
  EXPECT_THAT(
      broken.Of("browser.firefox")[1].detail,
      HasSubstr("the policy file " + installation + "/distribution/policies.json cannot be used"));
}

}  // namespace
}  // namespace tavro

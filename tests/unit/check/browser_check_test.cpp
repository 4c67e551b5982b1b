#include "check/browser_check.hpp"

#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/check/expect_line.hpp"

namespace tavro::check {
namespace {

using ::testing::HasSubstr;

TEST(PolicyPatternTest, MatchesAsChromesContentSettingPatternsDo) {
  struct Case {
    std::string_view pattern;
    std::string_view scheme;
    std::string_view host;
    int port;
    bool matches;
  };
  const Case cases[] = {
      {"*", "https", "mis.clinic.example", 443, true},
      {"*", "http", "anything.example", 8080, true},
      // A scheme must be the page's; without one, or "*", any scheme.
      {"https://mis.clinic.example", "https", "mis.clinic.example", 443, true},
      {"https://mis.clinic.example", "http", "mis.clinic.example", 80, false},
      {"http://mis.clinic.example", "https", "mis.clinic.example", 443, false},
      {"mis.clinic.example", "https", "mis.clinic.example", 443, true},
      {"mis.clinic.example", "http", "mis.clinic.example", 80, true},
      {"*://mis.clinic.example", "https", "mis.clinic.example", 443, true},
      {"://mis.clinic.example", "https", "mis.clinic.example", 443, false},
      // No port is any port; a port must be the page's, the default one included.
      {"https://mis.clinic.example", "https", "mis.clinic.example", 8443, true},
      {"https://mis.clinic.example:8443", "https", "mis.clinic.example", 8443, true},
      {"https://mis.clinic.example:8443", "https", "mis.clinic.example", 443, false},
      {"https://mis.clinic.example:443", "https", "mis.clinic.example", 443, true},
      {"https://mis.clinic.example:*", "https", "mis.clinic.example", 8443, true},
      {"mis.clinic.example:8443", "https", "mis.clinic.example", 8443, true},
      {"https://mis.clinic.example:84x3", "https", "mis.clinic.example", 8443, false},
      {"https://mis.clinic.example:", "https", "mis.clinic.example", 443, false},
      {"https://mis.clinic.example:70000", "https", "mis.clinic.example", 70000, false},
      // [*.] is the domain and every subdomain; a host alone is only itself.
      {"[*.]clinic.example", "https", "mis.clinic.example", 443, true},
      {"[*.]clinic.example", "https", "a.b.clinic.example", 443, true},
      {"[*.]clinic.example", "https", "clinic.example", 443, true},
      {"[*.]clinic.example", "https", "misclinic.example", 443, false},
      {"https://[*.]clinic.example:8443", "https", "mis.clinic.example", 8443, true},
      {"clinic.example", "https", "mis.clinic.example", 443, false},
      {"mis.clinic.example", "https", "other.clinic.example", 443, false},
      {"https://*", "https", "mis.clinic.example", 443, true},
      {"https://*", "http", "mis.clinic.example", 80, false},
      // Schemes and hosts in any case.
      {"HTTPS://MIS.Clinic.Example", "https", "mis.clinic.example", 443, true},
      // Content settings take origins: an empty path passes, any other
      // makes the pattern invalid.
      {"https://mis.clinic.example/", "https", "mis.clinic.example", 443, true},
      {"https://mis.clinic.example/*", "https", "mis.clinic.example", 443, true},
      {"https://mis.clinic.example/app", "https", "mis.clinic.example", 443, false},
      // Wildcards are whole parts only.
      {"*.clinic.example", "https", "mis.clinic.example", 443, false},
      {"https://mis.*.example", "https", "mis.clinic.example", 443, false},
      {"[*.]*", "https", "mis.clinic.example", 443, false},
      {"", "https", "mis.clinic.example", 443, false},
      // IPv6 addresses in brackets.
      {"https://[::1]:8443", "https", "[::1]", 8443, true},
      {"https://[::1]", "https", "[::2]", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyPatternMatches(c.pattern, c.scheme, c.host, c.port), c.matches)
        << c.pattern << " against " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(PolicyFileTest, ReadsTheLocalNetworkListsOfAJsonObject) {
  struct Case {
    std::string_view text;
    PolicyLists lists;
    std::string error;  // what it must hold
  };
  const Case cases[] = {
      {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example"], "HomepageLocation": "x",
          "URLBlocklist": [1]})",
       {{"LocalNetworkAccessAllowedForUrls", {"https://a.example"}}},
       ""},
      // Chrome takes trailing commas.
      {R"({"LoopbackNetworkAllowedForUrls": ["[*.]a.example", "b.example",],
          "LocalNetworkAccessBlockedForUrls": [],})",
       {{"LoopbackNetworkAllowedForUrls", {"[*.]a.example", "b.example"}},
        {"LocalNetworkAccessBlockedForUrls", {}}},
       ""},
      {"{}", {}, ""},
      {R"({"LocalNetworkAccessAllowedForUrls": "https://a.example"})",
       {},
       "LocalNetworkAccessAllowedForUrls is not a list of strings"},
      {R"({"LoopbackNetworkBlockedForUrls": ["https://a.example", 5]})",
       {},
       "LoopbackNetworkBlockedForUrls is not a list of strings"},
      {R"(["https://a.example"])", {}, "not a JSON object"},
      {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example"])", {}, "not JSON: "},
      {"", {}, "not JSON: "},
  };
  for (const Case& c : cases) {
    const auto lists = ParsePolicyFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(lists.has_value()) << c.text << ": " << lists.error().message;
      EXPECT_EQ(*lists, c.lists) << c.text;
    } else {
      ASSERT_FALSE(lists.has_value()) << c.text;
      EXPECT_THAT(lists.error().message, HasSubstr(c.error)) << c.text;
    }
  }
}

// ---- the check over a fake machine ----

const std::string kChromeFolder = "/etc/opt/chrome/policies/managed";
const std::string kChromiumFolder = "/etc/chromium/policies/managed";
const std::string kChromiumOtherFolder = "/etc/chromium-browser/policies/managed";

std::vector<Browser> LinuxBrowsers() {
  return {
      {"chrome", "Google Chrome", {"google-chrome"}, {}, {kChromeFolder}},
      {"chromium", "Chromium", {"chromium"}, {}, {kChromiumFolder, kChromiumOtherFolder}},
      {"edge", "Microsoft Edge", {"microsoft-edge"}, {}, {"/etc/opt/edge/policies/managed"}},
  };
}

// What one line of the report must say.
struct Expect {
  std::string id;
  Status status;
  std::string detail;  // what it must hold
  std::string fix;     // what it must hold; empty: the fix must be empty
};

void ExpectResults(const Results& results, const std::vector<Expect>& expected,
                   const std::string& name) {
  ASSERT_EQ(results.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Result& result = results[i];
    const Expect& want = expected[i];
    SCOPED_TRACE(name + ", line " + std::to_string(i) + ": " + result.detail + " -> " + result.fix);
    ExpectLine(result, want.id, want.status, want.detail, want.fix);
  }
}

// Policy files given as their text, read by the check's own parser.
struct PolicyFile {
  std::string path;
  std::string text;
};

PolicyReader FakeFiles(std::set<std::string> installed, std::vector<PolicyFile> files) {
  return {
      .store = PolicyStore::JsonFiles,
      .installed = [installed](const Browser& browser) { return installed.contains(browser.id); },
      .read =
          [files](const Browser& browser) {
            std::vector<PolicySource> sources;
            for (const std::string& folder : browser.policyPlaces) {
              for (const PolicyFile& file : files) {
                if (file.path.starts_with(folder + "/")) {
                  sources.push_back({file.path, ParsePolicyFile(file.text)});
                }
              }
            }
            return sources;
          },
  };
}

model::config::Config Allowing(std::string hosts) {
  model::config::Config config;
  config.Server.AllowedHosts = std::move(hosts);
  return config;
}

TEST(BrowserCheckTest, SaysForEachInstalledBrowserWhetherItsPoliciesLetThePagesThrough) {
  struct Case {
    std::string name;
    std::string allowedHosts;
    std::set<std::string> installed;
    std::vector<PolicyFile> files;
    std::vector<Expect> expected;
  };
  const std::string twoSites = "mis.clinic.example,portal.clinic.example:8443";
  const Case cases[] = {
      {"each page by one of the two policies, from two files",
       twoSites,
       {"chrome"},
       {{kChromeFolder + "/a.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.example"]})"},
        {kChromeFolder + "/b.json",
         R"({"LoopbackNetworkAllowedForUrls": ["[*.]clinic.example"]})"}},
       {{"browser.chrome", Status::Ok,
         "Google Chrome lets these pages reach this computer without asking: "
         "https://mis.clinic.example (LocalNetworkAccessAllowedForUrls "
         "\"https://mis.clinic.example\" "
         "in " +
             kChromeFolder +
             "/a.json); https://portal.clinic.example:8443 (LoopbackNetworkAllowedForUrls "
             "\"[*.]clinic.example\" in " +
             kChromeFolder + "/b.json)",
         ""}}},
      {"every page by \"*\"",
       twoSites,
       {"chrome"},
       {{kChromeFolder + "/a.json", R"({"LocalNetworkAccessAllowedForUrls": ["*"]})"}},
       {{"browser.chrome", Status::Ok, "https://portal.clinic.example:8443", ""}}},
      {"one page left out: added to the file that holds the list",
       twoSites,
       {"chrome"},
       {{kChromeFolder + "/clinic.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.example"]})"}},
       {{"browser.chrome", Status::Warn,
         "Google Chrome will ask the receptionist to allow access to this device for "
         "https://portal.clinic.example:8443; allowed: https://mis.clinic.example",
         "Add https://portal.clinic.example:8443 to LocalNetworkAccessAllowedForUrls in " +
             kChromeFolder +
             "/clinic.json: \"LocalNetworkAccessAllowedForUrls\": [\"https://mis.clinic.example\", "
             "\"https://portal.clinic.example:8443\"]"}}},
      {"no policy at all: a file of our own",
       twoSites,
       {"chrome"},
       {},
       {{"browser.chrome", Status::Warn,
         "for https://mis.clinic.example, https://portal.clinic.example:8443",
         kChromeFolder + "/tavro.json (as root, making its folder if need be): "
                         "{\"LocalNetworkAccessAllowedForUrls\": [\"https://mis.clinic.example\", "
                         "\"https://portal.clinic.example:8443\"]}"}}},
      {"our own file holds other policies: the member is added to it",
       "mis.clinic.example",
       {"chrome"},
       {{kChromeFolder + "/tavro.json", R"({"HomepageLocation": "https://mis.clinic.example"})"}},
       {{"browser.chrome", Status::Warn, "for https://mis.clinic.example",
         "Add to " + kChromeFolder +
             "/tavro.json the member \"LocalNetworkAccessAllowedForUrls\": "
             "[\"https://mis.clinic.example\"]"}}},
      {"a port of its own is not the default one",
       "portal.clinic.example:8443",
       {"chrome"},
       {{kChromeFolder + "/a.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["https://portal.clinic.example:443"]})"}},
       {{"browser.chrome", Status::Warn, "for https://portal.clinic.example:8443", "Add "}}},
      {"allowed for plain http only, which the browser never lets through",
       "mis.clinic.example",
       {"chrome"},
       {{kChromeFolder + "/a.json",
         R"({"LoopbackNetworkAllowedForUrls": ["http://mis.clinic.example"]})"}},
       {{"browser.chrome", Status::Warn,
         "for https://mis.clinic.example; its policies allow only the plain http pages "
         "http://mis.clinic.example (LoopbackNetworkAllowedForUrls \"http://mis.clinic.example\"",
         "\"LocalNetworkAccessAllowedForUrls\": [\"https://mis.clinic.example\"]"}}},
      {"a block wins over an allowance",
       "mis.clinic.example",
       {"chrome"},
       {{kChromeFolder + "/a.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["[*.]clinic.example"],
             "LoopbackNetworkBlockedForUrls": ["mis.clinic.example"]})"}},
       {{"browser.chrome", Status::Warn,
         "Google Chrome refuses access to this device, without asking, for "
         "https://mis.clinic.example (LoopbackNetworkBlockedForUrls \"mis.clinic.example\" in " +
             kChromeFolder + "/a.json)",
         "Remove \"mis.clinic.example\" from LoopbackNetworkBlockedForUrls in " + kChromeFolder +
             "/a.json."}}},
      {"a file the browser cannot take is named, the others still count",
       "mis.clinic.example",
       {"chrome"},
       {{kChromeFolder + "/a.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.example"]})"},
        {kChromeFolder + "/b.json", R"({"LocalNetworkAccessAllowedForUrls": ["https://x")"}},
       {{"browser.chrome", Status::Ok, "https://mis.clinic.example (", ""},
        {"browser.chrome", Status::Warn,
         "the policy file " + kChromeFolder + "/b.json cannot be used (not JSON: ",
         "Correct the file: one JSON object, for example {\"LocalNetworkAccessAllowedForUrls\": "
         "[\"https://mis.clinic.example\"]}."}}},
      {"a page from this computer is never asked",
       "localhost:3000,127.0.0.1:3000",
       {"chrome"},
       {},
       {{"browser.chrome", Status::Ok,
         "https://localhost:3000 (a page from this computer, not asked); https://127.0.0.1:3000",
         ""}}},
      {"entries that admit no page are left to the origins check",
       "https://mis.clinic.example,mis.clinic.example,",
       {"chrome"},
       {},
       {{"browser.chrome", Status::Warn, "access to this device for https://mis.clinic.example",
         "{\"LocalNetworkAccessAllowedForUrls\": [\"https://mis.clinic.example\"]}"}}},
      {"no entry admits a page",
       "https://mis.clinic.example",
       {"chrome"},
       {},
       {{"browser.chrome", Status::Skipped, "allowed_hosts admits no page with an address", ""}}},
      {"each browser by its own folders, Chromium's second one included",
       "mis.clinic.example",
       {"chrome", "chromium"},
       {{kChromiumOtherFolder + "/lna.json",
         R"({"LocalNetworkAccessAllowedForUrls": ["https://mis.clinic.example"]})"}},
       {{"browser.chrome", Status::Warn, "Google Chrome will ask", kChromeFolder + "/tavro.json"},
        {"browser.chromium", Status::Ok, kChromiumOtherFolder + "/lna.json", ""}}},
      {"every origin admitted: nothing to check per page",
       "*",
       {"chrome", "edge"},
       {},
       {{"browser.chrome", Status::Skipped,
         "allowed_hosts is \"*\": with no page named, Google Chrome's Local Network Access "
         "policies cannot be checked for it (see the origins check)",
         ""},
        {"browser.edge", Status::Skipped, "Microsoft Edge's", ""}}},
      {"no browser",
       "mis.clinic.example",
       {},
       {},
       {{"browser", Status::Skipped,
         "none of Google Chrome, Chromium, Microsoft Edge is installed here", ""}}},
  };
  const std::vector<Browser> browsers = LinuxBrowsers();
  for (const Case& c : cases) {
    const model::config::Config config = Allowing(c.allowedHosts);
    ExpectResults(CheckBrowsers(&config, browsers, FakeFiles(c.installed, c.files)), c.expected,
                  c.name);
  }
}

TEST(BrowserCheckTest, WithoutAConfigurationIsSkipped) {
  ExpectResults(CheckBrowsers(nullptr, LinuxBrowsers(), FakeFiles({"chrome"}, {})),
                {{"browser", Status::Skipped, "the configuration could not be read", ""}},
                "no configuration");
}

TEST(BrowserCheckTest, OnWindowsReadsBothHivesAndAddsTheNextValuesInHklm) {
  const std::vector<Browser> browsers = {
      {"edge", "Microsoft Edge", {"msedge.exe"}, {}, {"SOFTWARE\\Policies\\Microsoft\\Edge"}}};
  const auto registry = [](std::vector<PolicySource> sources) {
    return PolicyReader{.store = PolicyStore::Registry,
                        .installed = [](const Browser&) { return true; },
                        .read = [sources](const Browser&) { return sources; }};
  };
  const model::config::Config config = Allowing("mis.clinic.example,portal.clinic.example");

  ExpectResults(
      CheckBrowsers(
          &config, browsers,
          registry({{"HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge",
                     PolicyLists{{"LocalNetworkAccessAllowedForUrls",
                                  {"https://other.example", "https://mis.clinic.example"}}}},
                    {"HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge",
                     PolicyLists{
                         {"LoopbackNetworkAllowedForUrls", {"https://portal.clinic.example"}}}}})),
      {{"browser.edge", Status::Ok,
        "https://portal.clinic.example (LoopbackNetworkAllowedForUrls "
        "\"https://portal.clinic.example\" in HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge)",
        ""}},
      "both hives");

  ExpectResults(
      CheckBrowsers(
          &config, browsers,
          registry({{"HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge",
                     PolicyLists{{"LocalNetworkAccessAllowedForUrls", {"https://other.example"}}}},
                    {"HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge",
                     model::Fail("RegOpenKeyEx x: Access is denied")}})),
      {{"browser.edge", Status::Warn,
        "Microsoft Edge will ask the receptionist to allow access to this device for "
        "https://mis.clinic.example, https://portal.clinic.example",
        "reg add \"HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls\" "
        "/v 2 /t REG_SZ /d \"https://mis.clinic.example\" /f && reg add "
        "\"HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls\" /v 3 /t "
        "REG_SZ /d \"https://portal.clinic.example\" /f"},
       {"browser.edge", Status::Warn,
        "the policy key HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge cannot be read "
        "(RegOpenKeyEx x: Access is denied)",
        "Let users read the key"}},
      "a list to extend, a key that cannot be read");
}

// ---- Firefox ----

TEST(FirefoxPolicyTest, SkipDomainsMatchAsFirefoxMatchesThem) {
  // As Firefox ESR 153 let a page through with network.lna.skip-domains.
  struct Case {
    std::string_view entry;
    std::string_view host;
    bool matches;
  };
  const Case cases[] = {
      {"mis.clinic.example", "mis.clinic.example", true},
      {"mis.clinic.example", "a.mis.clinic.example", false},
      {"clinic.example", "mis.clinic.example", false},
      // "*." is the domain itself and every name below it.
      {"*.clinic.example", "mis.clinic.example", true},
      {"*.clinic.example", "a.mis.clinic.example", true},
      {"*.mis.clinic.example", "mis.clinic.example", true},
      {"*.clinic.example", "misclinic.example", false},
      {"*.clinic.example", "clinic.example.org", false},
      // No port, no scheme, and the host's own case.
      {"mis.clinic.example:8443", "mis.clinic.example", false},
      {"https://mis.clinic.example", "mis.clinic.example", false},
      {"MIS.clinic.example", "mis.clinic.example", false},
      {"*.", "mis.clinic.example", false},
      {"", "mis.clinic.example", false},
      {"*", "mis.clinic.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SkipDomainMatches(c.entry, c.host), c.matches) << c.entry << " against " << c.host;
  }
}

TEST(FirefoxPolicyTest, ReadsLocalNetworkAccessOfAPoliciesFile) {
  struct Case {
    std::string_view text;
    PolicyLists lists;
    std::string error;  // what it must hold
  };
  const std::string policy(kFirefoxPolicy);
  const std::string skip(kFirefoxSkipDomains);
  const std::string enabled(kFirefoxEnabled);
  const std::string prompting(kFirefoxPrompting);
  const Case cases[] = {
      {R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["mis.clinic.example", "*.b.example"]},
                        "Certificates": {"ImportEnterpriseRoots": true}}})",
       {{policy, {}}, {skip, {"mis.clinic.example", "*.b.example"}}},
       ""},
      {R"({"policies": {"LocalNetworkAccess": {"Enabled": false, "Locked": true}}})",
       {{policy, {}}, {enabled, {"false"}}},
       ""},
      {R"({"policies": {"LocalNetworkAccess": {"Enabled": true, "EnablePrompting": false,
                                               "BlockTrackers": true, "SkipDomains": []}}})",
       {{policy, {}}, {enabled, {"true"}}, {prompting, {"false"}}, {skip, {}}},
       ""},
      // Set, but empty: it still wins over a place of lower rank.
      {R"({"policies": {"LocalNetworkAccess": {}}})", {{policy, {}}}, ""},
      // Other policies only, or none.
      {R"({"policies": {"DisableTelemetry": true}})", {}, ""},
      {R"({"policies": {}})", {}, ""},
      {"{}", {}, ""},
      {R"({"policies": {"LocalNetworkAccess": {"SkipDomains": "mis.clinic.example"}}})",
       {},
       "LocalNetworkAccess.SkipDomains is not a list of strings"},
      {R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["a.example", 1]}}})",
       {},
       "LocalNetworkAccess.SkipDomains is not a list of strings"},
      {R"({"policies": {"LocalNetworkAccess": {"Enabled": "false"}}})",
       {},
       "LocalNetworkAccess.Enabled is not true or false"},
      {R"({"policies": {"LocalNetworkAccess": ["mis.clinic.example"]}})",
       {},
       "LocalNetworkAccess is not a JSON object"},
      {R"({"policies": []})", {}, "\"policies\" is not a JSON object"},
      {R"(["policies"])", {}, "not a JSON object"},
      // Firefox's JSON takes no trailing comma, unlike Chrome's.
      {R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["a.example",]}}})",
       {},
       "not JSON: "},
      {R"({"policies": {"LocalNetworkAccess": )", {}, "not JSON: "},
      {"", {}, "not JSON: "},
  };
  for (const Case& c : cases) {
    const auto lists = ParseFirefoxPolicyFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(lists.has_value()) << c.text << ": " << lists.error().message;
      EXPECT_EQ(*lists, c.lists) << c.text;
    } else {
      ASSERT_FALSE(lists.has_value()) << c.text;
      EXPECT_THAT(lists.error().message, HasSubstr(c.error)) << c.text;
    }
  }
}

const std::string kFirefoxSystem = "/etc/firefox/policies/policies.json";
const std::string kFirefoxDistribution = "/usr/lib/firefox-esr/distribution/policies.json";

Browser LinuxFirefox() {
  return {"firefox",
          "Mozilla Firefox",
          {"firefox"},
          {"/usr/lib/firefox-esr"},
          {"/etc/firefox/policies"},
          BrowserFamily::Firefox};
}

// A machine whose browsers are all installed and whose reader hands over
// `files` (the files Firefox reads, in its order), parsed by the check.
PolicyReader FirefoxFiles(std::vector<PolicyFile> files) {
  return {.store = PolicyStore::JsonFiles,
          .installed = [](const Browser&) { return true; },
          .read =
              [files](const Browser&) {
                std::vector<PolicySource> sources;
                for (const PolicyFile& file : files) {
                  sources.push_back({file.path, ParseFirefoxPolicyFile(file.text)});
                }
                return sources;
              }};
}

TEST(BrowserCheckTest, SaysWhetherFirefoxsLocalNetworkAccessPolicyLetsThePagesThrough) {
  struct Case {
    std::string name;
    std::string allowedHosts;
    std::vector<PolicyFile> files;
    std::vector<Expect> expected;
  };
  const std::string twoSites = "mis.clinic.example,portal.clinic.example:8443";
  const auto skipping = [](std::string domains) {
    return R"({"policies": {"LocalNetworkAccess": {"SkipDomains": [)" + domains + "]}}}";
  };
  const Case cases[] = {
      {"no policy file: the system's file to write",
       twoSites,
       {},
       {{"browser.firefox", Status::Warn,
         "Mozilla Firefox will ask the receptionist to allow access to this device for "
         "https://mis.clinic.example, https://portal.clinic.example:8443",
         "Write " + kFirefoxSystem +
             " (as root, making its folder if need be): {\"policies\": {\"LocalNetworkAccess\": "
             "{\"SkipDomains\": [\"mis.clinic.example\", \"portal.clinic.example\"]}}}"}}},
      {"SkipDomains names both hosts, one by a wildcard",
       twoSites,
       {{kFirefoxDistribution, skipping(R"("mis.clinic.example", "*.portal.clinic.example")")}},
       {{"browser.firefox", Status::Ok,
         "Mozilla Firefox lets these pages reach this computer without asking: "
         "https://mis.clinic.example (SkipDomains \"mis.clinic.example\" in " +
             kFirefoxDistribution +
             "); https://portal.clinic.example:8443 (SkipDomains \"*.portal.clinic.example\" "
             "in " +
             kFirefoxDistribution + ")",
         ""}}},
      {"SkipDomains without one of the hosts: it is added to that list",
       twoSites,
       {{kFirefoxSystem, skipping(R"("mis.clinic.example", "other.example")")}},
       {{"browser.firefox", Status::Warn,
         "Mozilla Firefox will ask the receptionist to allow access to this device for "
         "https://portal.clinic.example:8443; allowed: https://mis.clinic.example",
         "Add portal.clinic.example to LocalNetworkAccess.SkipDomains in " + kFirefoxSystem +
             ": \"SkipDomains\": [\"mis.clinic.example\", \"other.example\", "
             "\"portal.clinic.example\"]"}}},
      {"a port or a scheme in SkipDomains matches nothing",
       "mis.clinic.example:8443",
       {{kFirefoxSystem, skipping(R"("mis.clinic.example:8443", "https://mis.clinic.example")")}},
       {{"browser.firefox", Status::Warn, "for https://mis.clinic.example:8443",
         "Add mis.clinic.example to LocalNetworkAccess.SkipDomains"}}},
      {"the policy without SkipDomains: the member is added",
       "mis.clinic.example",
       {{kFirefoxSystem, R"({"policies": {"LocalNetworkAccess": {"BlockTrackers": true}}})"}},
       {{"browser.firefox", Status::Warn, "for https://mis.clinic.example",
         "Add to LocalNetworkAccess in " + kFirefoxSystem +
             " the member \"SkipDomains\": [\"mis.clinic.example\"]"}}},
      {"a file with other policies only: the policy is added to it",
       "mis.clinic.example",
       {{kFirefoxDistribution, R"({"policies": {"DisableTelemetry": true}})"}},
       {{"browser.firefox", Status::Warn, "for https://mis.clinic.example",
         "Add to \"policies\" in " + kFirefoxDistribution +
             " the member \"LocalNetworkAccess\": {\"SkipDomains\": [\"mis.clinic.example\"]}"}}},
      {"the checks off: every page goes through",
       twoSites,
       {{kFirefoxSystem,
         R"({"policies": {"LocalNetworkAccess": {"Enabled": false, "SkipDomains": []}}})"}},
       {{"browser.firefox", Status::Ok,
         "Mozilla Firefox has its Local Network Access checks off (LocalNetworkAccess.Enabled "
         "false in " +
             kFirefoxSystem + "): every page reaches it without asking",
         ""}}},
      {"no prompting: every page goes through",
       twoSites,
       {{kFirefoxSystem, R"({"policies": {"LocalNetworkAccess": {"EnablePrompting": false}}})"}},
       {{"browser.firefox", Status::Ok,
         "Mozilla Firefox neither holds nor asks about requests to this computer "
         "(LocalNetworkAccess.EnablePrompting false",
         ""}}},
      {"enabled, prompting: SkipDomains decides",
       "mis.clinic.example",
       {{kFirefoxSystem,
         R"({"policies": {"LocalNetworkAccess": {"Enabled": true, "EnablePrompting": true,
                                                 "SkipDomains": ["*.clinic.example"]}}})"}},
       {{"browser.firefox", Status::Ok, "(SkipDomains \"*.clinic.example\" in", ""}}},
      {"a file Firefox cannot take is named, and the page is asked about",
       "mis.clinic.example",
       {{kFirefoxSystem,
         R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["mis.clinic.example",]}}})"}},
       {{"browser.firefox", Status::Warn, "for https://mis.clinic.example",
         "Write " + kFirefoxSystem},
        {"browser.firefox", Status::Warn,
         "the policy file " + kFirefoxSystem + " cannot be used (not JSON: ",
         "Correct the file: one JSON object, for example {\"policies\": {\"LocalNetworkAccess\": "
         "{\"SkipDomains\": [\"mis.clinic.example\"]}}}."}}},
      {"a page from this computer is never asked",
       "localhost:3000,127.0.0.1:3000",
       {},
       {{"browser.firefox", Status::Ok,
         "https://localhost:3000 (a page from this computer, not asked); https://127.0.0.1:3000",
         ""}}},
  };
  const std::vector<Browser> browsers = {LinuxFirefox()};
  for (const Case& c : cases) {
    const model::config::Config config = Allowing(c.allowedHosts);
    ExpectResults(CheckBrowsers(&config, browsers, FirefoxFiles(c.files)), c.expected, c.name);
  }
}

TEST(BrowserCheckTest, FirefoxOnWindowsTakesTheFirstPlaceThatSetsThePolicy) {
  const std::vector<Browser> browsers = {{"firefox",
                                          "Mozilla Firefox",
                                          {"firefox.exe"},
                                          {},
                                          {"SOFTWARE\\Policies\\Mozilla\\Firefox"},
                                          BrowserFamily::Firefox}};
  const auto registry = [](std::vector<PolicySource> sources) {
    return PolicyReader{.store = PolicyStore::Registry,
                        .installed = [](const Browser&) { return true; },
                        .read = [sources](const Browser&) { return sources; }};
  };
  const std::string hklm = "HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox";
  const std::string hkcu = "HKCU\\SOFTWARE\\Policies\\Mozilla\\Firefox";
  const std::string file = "C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json";
  const std::string policy(kFirefoxPolicy);
  const std::string skip(kFirefoxSkipDomains);
  const model::config::Config config = Allowing("mis.clinic.example,portal.clinic.example");

  // HKLM sets the policy: HKCU's and the file's do not count.
  ExpectResults(
      CheckBrowsers(
          &config, browsers,
          registry({{hklm, PolicyLists{{policy, {}}, {skip, {"mis.clinic.example"}}}},
                    {hkcu, PolicyLists{{policy, {}}, {skip, {"*.clinic.example"}}}},
                    {file, ParseFirefoxPolicyFile(
                               R"({"policies": {"LocalNetworkAccess": {"Enabled": false}}})")}})),
      {{"browser.firefox", Status::Warn,
        "for https://portal.clinic.example; allowed: https://mis.clinic.example (SkipDomains "
        "\"mis.clinic.example\" in " +
            hklm + ")",
        "reg add \"" + hklm +
            "\\LocalNetworkAccess\\SkipDomains\" /v 2 /t REG_SZ /d \"portal.clinic.example\" /f"}},
      "HKLM first");

  // No policy key sets it: the distribution file's decides, and the key
  // that cannot be read is named.
  ExpectResults(
      CheckBrowsers(
          &config, browsers,
          registry(
              {{hklm, PolicyLists{}},
               {hkcu, model::Fail("RegOpenKeyEx x: Access is denied")},
               {file,
                ParseFirefoxPolicyFile(
                    R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["*.clinic.example"]}}})")}})),
      {{"browser.firefox", Status::Ok,
        "https://portal.clinic.example (SkipDomains \"*.clinic.example\" in " + file + ")", ""},
       {"browser.firefox", Status::Warn,
        "the policy key " + hkcu + " cannot be read (RegOpenKeyEx x: Access is denied)",
        "Let users read the key"}},
      "the file last");

  // Nothing anywhere: the values to add in HKLM, from 1.
  ExpectResults(CheckBrowsers(&config, browsers, registry({})),
                {{"browser.firefox", Status::Warn,
                  "Mozilla Firefox will ask the receptionist to allow access to this device for "
                  "https://mis.clinic.example, https://portal.clinic.example",
                  "As administrator (or by Group Policy, " + hklm +
                      "\\LocalNetworkAccess\\SkipDomains): reg add \"" + hklm +
                      "\\LocalNetworkAccess\\SkipDomains\" /v 1 /t REG_SZ /d "
                      "\"mis.clinic.example\" /f && reg add \"" +
                      hklm +
                      "\\LocalNetworkAccess\\SkipDomains\" /v 2 /t REG_SZ /d "
                      "\"portal.clinic.example\" /f"}},
                "nothing set");
}

}  // namespace
}  // namespace tavro::check

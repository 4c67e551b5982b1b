#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "model/config/config.hpp"
#include "model/error.hpp"

// Whether the browsers installed here let the information system's page
// reach this computer without asking: Local Network Access in Chromium's
// browsers and in Firefox, and the enterprise policies that exempt sites
// from it.
namespace tavro::check {

// Either of these lets an https page reach the service on localhost.
inline constexpr std::string_view kLocalNetworkAllowed = "LocalNetworkAccessAllowedForUrls";
inline constexpr std::string_view kLoopbackAllowed = "LoopbackNetworkAllowedForUrls";
// Their counterparts refuse without asking, and win over them.
inline constexpr std::string_view kLocalNetworkBlocked = "LocalNetworkAccessBlockedForUrls";
inline constexpr std::string_view kLoopbackBlocked = "LoopbackNetworkBlockedForUrls";

// Whether `pattern`, a URL pattern of a Chrome policy as the *ForUrls
// content-setting policies take it ("*", "https://mis.clinic.example:8443",
// "[*.]clinic.example", "mis.clinic.example"), matches the page origin
// scheme://host:port. A pattern that the browser would reject (a path, a
// partial wildcard, a bad port) matches nothing.
bool PolicyPatternMatches(std::string_view pattern, std::string_view scheme, std::string_view host,
                          int port);

// The list policies of one place, by name.
using PolicyLists = std::map<std::string, std::vector<std::string>, std::less<>>;

// Firefox's enterprise policy LocalNetworkAccess, as PolicyLists hold it:
// kFirefoxPolicy (an empty list) wherever the policy is set at all, since
// the place that sets it wins whole over the others; its SkipDomains; and
// Enabled and EnablePrompting, where set, as one "true" or "false".
inline constexpr std::string_view kFirefoxPolicy = "LocalNetworkAccess";
inline constexpr std::string_view kFirefoxSkipDomains = "LocalNetworkAccess.SkipDomains";
inline constexpr std::string_view kFirefoxEnabled = "LocalNetworkAccess.Enabled";
inline constexpr std::string_view kFirefoxPrompting = "LocalNetworkAccess.EnablePrompting";

// Whether a SkipDomains entry lets a page from `host` through, as Firefox
// ESR 153 matches them: the host itself, or "*.domain" for the domain and
// every name below it; a port or a scheme matches nothing, and the case
// must be the host's (lower) one.
bool SkipDomainMatches(std::string_view entry, std::string_view host);

// The LocalNetworkAccess policy of a policies.json text ({"policies":
// {...}}); other policies are not looked at. An error says why Firefox
// would not take the file, or which member is not of the policy's types.
model::Result<PolicyLists> ParseFirefoxPolicyFile(std::string_view text);

// The Local Network Access lists of a managed policy file's text: a JSON
// object; other members are not looked at. An error says why the browser
// would not take the file, or the one of these policies that is not a list
// of strings.
model::Result<PolicyLists> ParsePolicyFile(std::string_view text);

enum class BrowserFamily { Chromium, Firefox };

// A browser that may be installed here, and where its policies are.
struct Browser {
  std::string id;    // "chrome": the report's id is "browser.chrome"
  std::string name;  // "Google Chrome"
  // Linux: its program names, looked for on PATH and in /usr/bin; Windows:
  // its App Paths names.
  std::vector<std::string> programs;
  std::vector<std::string> installFolders;  // Linux only
  // Linux: its managed policy folders, the first the one to deploy to
  // (Firefox: the folder of the system's policies.json, which wins over the
  // installation's distribution/policies.json); Windows: its policy key
  // below HKLM and HKCU.
  std::vector<std::string> policyPlaces;
  // Chromium's policies (Chrome, Edge) or Firefox's.
  BrowserFamily family = BrowserFamily::Chromium;
};

// Where a browser's policies were found: a file (Linux) or a registry key
// (Windows), and its lists, or why they could not be read. Firefox's come
// in the order it ranks them, the first that sets LocalNetworkAccess
// winning: Windows's HKLM, HKCU, then the distribution folder's file.
struct PolicySource {
  std::string where;
  model::Result<PolicyLists> lists;
};

enum class PolicyStore { JsonFiles, Registry };

// What the browser check asks of the machine.
struct PolicyReader {
  PolicyStore store = PolicyStore::JsonFiles;
  std::function<bool(const Browser& browser)> installed;
  // Linux: every *.json file of the browser's folders, in the browser's
  // order (Firefox: the policies.json it reads); Windows: its key in HKLM,
  // then in HKCU, where there is one (Firefox: then its distribution file).
  std::function<std::vector<PolicySource>(const Browser& browser)> read;
};

// Chrome, Chromium, Edge and Firefox, with this system's places.
std::vector<Browser> KnownBrowsers();

// The policies as this system keeps them.
PolicyReader RealPolicyReader();

// For each installed browser, whether its policies let every page that
// "allowed_hosts" admits reach this computer without the browser asking.
Results CheckBrowsers(const model::config::Config* config, std::span<const Browser> browsers,
                      const PolicyReader& reader);

}  // namespace tavro::check

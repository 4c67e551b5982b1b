#include "check/browser_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/json.hpp>

#include "http/origin.hpp"
#include "log/quote.hpp"
#include "model/json_text.hpp"

namespace tavro::check {
namespace {

constexpr std::array kAllowed = {kLocalNetworkAllowed, kLoopbackAllowed};
constexpr std::array kBlocked = {kLocalNetworkBlocked, kLoopbackBlocked};
constexpr std::array kListPolicies = {kLocalNetworkAllowed, kLoopbackAllowed, kLocalNetworkBlocked,
                                      kLoopbackBlocked};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// A port as a pattern or an allowed_hosts entry writes it; nothing when it is
// not one.
std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  const char* const end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, port);
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != end || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// A page the service admits: https://<entry>, its host and port.
struct PageOrigin {
  std::string entry;
  std::string host;
  std::optional<int> port;  // none: the scheme's default
};

// An "allowed_hosts" entry as the page origin it admits; nothing for one that
// can admit no page (the origins check says why).
std::optional<PageOrigin> pageOrigin(const std::string& entry) {
  if (entry.empty() || entry.find_first_of("/ \t") != std::string::npos) {
    return std::nullopt;
  }
  std::string_view host = entry;
  std::string_view port;
  const std::size_t close = entry.starts_with('[') ? entry.find(']') : 0;
  if (close == std::string::npos) {
    return std::nullopt;
  }
  if (const std::size_t colon = entry.find(':', close); colon != std::string::npos) {
    host = host.substr(0, colon);
    port = std::string_view(entry).substr(colon + 1);
  }
  PageOrigin origin{entry, std::string(host), std::nullopt};
  if (!port.empty() || host.size() != entry.size()) {
    origin.port = parsePort(port);
    if (!origin.port) {
      return std::nullopt;
    }
  }
  if (origin.host.empty()) {
    return std::nullopt;
  }
  return origin;
}

// A page served from this computer reaches localhost without being asked.
bool onThisComputer(std::string_view host) {
  return equalNoCase(host, "localhost") || host == "[::1]" || host.starts_with("127.");
}

int portOf(const PageOrigin& origin, std::string_view scheme) {
  return origin.port.value_or(scheme == "https" ? 443 : 80);
}

// A pattern of one of `policies` that matches the page, and where it is.
struct Match {
  std::string_view policy;
  std::string pattern;
  std::string where;
};

template <std::size_t N>
std::optional<Match> findMatch(std::span<const PolicySource> sources,
                               const std::array<std::string_view, N>& policies,
                               std::string_view scheme, const PageOrigin& origin) {
  for (const std::string_view policy : policies) {
    for (const PolicySource& source : sources) {
      if (!source.lists) {
        continue;
      }
      const auto list = source.lists->find(policy);
      if (list == source.lists->end()) {
        continue;
      }
      for (const std::string& pattern : list->second) {
        if (PolicyPatternMatches(pattern, scheme, origin.host, portOf(origin, scheme))) {
          return Match{policy, pattern, source.where};
        }
      }
    }
  }
  return std::nullopt;
}

std::string describe(const Match& match) {
  return std::string(match.policy) + " " + log::Quote(match.pattern) + " in " + match.where;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (const std::string& item : items) {
    out += (out.empty() ? "" : std::string(separator)) + item;
  }
  return out;
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) {
      out += ", ";
    }
    model::json::AppendString(out, item);
  }
  return out + "]";
}

// What to deploy so that `pages` are let through: on Linux into the file
// that holds the list already, or a file of our own; on Windows the next
// values of the list in HKLM.
std::string deployment(const Browser& browser, const PolicyReader& reader,
                       std::span<const PolicySource> sources,
                       const std::vector<std::string>& pages) {
  const std::string policy(kLocalNetworkAllowed);
  if (reader.store == PolicyStore::Registry) {
    const std::string key = "HKLM\\" + browser.policyPlaces.front();
    std::size_t used = 0;
    for (const PolicySource& source : sources) {
      if (source.where == key && source.lists) {
        if (const auto list = source.lists->find(policy); list != source.lists->end()) {
          used = list->second.size();
        }
      }
    }
    // Group Policy numbers a list's values 1, 2, ...
    std::vector<std::string> commands;
    for (const std::string& page : pages) {
      commands.push_back("reg add \"" + key + "\\" + policy + "\" /v " + std::to_string(++used) +
                         " /t REG_SZ /d \"" + page + "\" /f");
    }
    return "As administrator (or by Group Policy, " + key + "\\" + policy +
           "): " + joined(commands, " && ");
  }
  const std::string ours = browser.policyPlaces.front() + "/tavro.json";
  const PolicySource* ownFile = nullptr;
  for (const PolicySource& source : sources) {
    if (!source.lists) {
      continue;
    }
    if (const auto list = source.lists->find(policy); list != source.lists->end()) {
      std::vector<std::string> patterns = list->second;
      patterns.insert(patterns.end(), pages.begin(), pages.end());
      return "Add " + joined(pages) + " to " + policy + " in " + source.where + ": \"" + policy +
             "\": " + jsonList(patterns);
    }
    if (source.where == ours) {
      ownFile = &source;
    }
  }
  if (ownFile != nullptr) {
    return "Add to " + ours + " the member \"" + policy + "\": " + jsonList(pages);
  }
  return "Write " + ours + " (as root, making its folder if need be): {\"" + policy +
         "\": " + jsonList(pages) + "}";
}

Results checkBrowser(const Browser& browser, const PolicyReader& reader,
                     std::span<const PageOrigin> origins) {
  const std::string id = "browser." + browser.id;
  const std::vector<PolicySource> sources = reader.read(browser);
  Results results;
  for (const PolicySource& source : sources) {
    if (source.lists) {
      continue;
    }
    if (reader.store == PolicyStore::Registry) {
      results.push_back({id, Status::Warn,
                         "the policy key " + source.where + " cannot be read (" +
                             source.lists.error().message + "): " + browser.name +
                             " may take its policies, this check cannot tell",
                         "Let users read the key (regedit, Permissions), as Group Policy does."});
    } else {
      results.push_back({id, Status::Warn,
                         "the policy file " + source.where + " cannot be used (" +
                             source.lists.error().message + "): " + browser.name +
                             " takes none of its policies",
                         "Correct the file: one JSON object, for example {\"" +
                             std::string(kLocalNetworkAllowed) + "\": [\"https://" +
                             origins.front().entry + "\"]}."});
    }
  }

  std::vector<std::string> allowed;  // each with the reason
  std::vector<std::string> asked;    // the pages that the browser asks about
  std::vector<std::string> httpOnly;
  std::vector<std::string> refused;
  std::vector<std::string> unblock;
  for (const PageOrigin& origin : origins) {
    const std::string page = "https://" + origin.entry;
    if (onThisComputer(origin.host)) {
      allowed.push_back(page + " (a page from this computer, not asked)");
      continue;
    }
    if (const auto blocked = findMatch(sources, kBlocked, "https", origin)) {
      refused.push_back(page + " (" + describe(*blocked) + ")");
      unblock.push_back("Remove " + log::Quote(blocked->pattern) + " from " +
                        std::string(blocked->policy) + " in " + blocked->where + ".");
      continue;
    }
    if (const auto match = findMatch(sources, kAllowed, "https", origin)) {
      allowed.push_back(page + " (" + describe(*match) + ")");
      continue;
    }
    asked.push_back(page);
    if (const auto http = findMatch(sources, kAllowed, "http", origin)) {
      httpOnly.push_back("http://" + origin.entry + " (" + describe(*http) + ")");
    }
  }

  if (asked.empty() && refused.empty()) {
    results.insert(results.begin(),
                   {id, Status::Ok,
                    browser.name + " lets these pages reach this computer without asking: " +
                        joined(allowed, "; "),
                    ""});
    return results;
  }
  std::vector<std::string> found;
  std::vector<std::string> fixes;
  if (!asked.empty()) {
    found.push_back(browser.name +
                    " will ask the receptionist to allow access to this device for " +
                    joined(asked));
    fixes.push_back(deployment(browser, reader, sources, asked));
  }
  if (!httpOnly.empty()) {
    found.push_back("its policies allow only the plain http pages " + joined(httpOnly) +
                    ", which it never lets through: the page must be https");
  }
  if (!refused.empty()) {
    found.push_back(browser.name + " refuses access to this device, without asking, for " +
                    joined(refused));
    fixes.insert(fixes.end(), unblock.begin(), unblock.end());
  }
  if (!allowed.empty()) {
    found.push_back("allowed: " + joined(allowed));
  }
  results.insert(results.begin(), {id, Status::Warn, joined(found, "; "), joined(fixes, " ")});
  return results;
}

// ---- Firefox ----

std::optional<bool> firefoxFlag(const PolicyLists& lists, std::string_view name) {
  const auto flag = lists.find(name);
  if (flag == lists.end() || flag->second.size() != 1) {
    return std::nullopt;
  }
  return flag->second.front() == "true";
}

std::string firefoxSkipList(const std::vector<std::string>& domains) {
  return "\"SkipDomains\": " + jsonList(domains);
}

// What to deploy so that the pages of `hosts` are let through: the next
// values of the SkipDomains list in HKLM on Windows; on Linux the list in
// the file that sets the policy, or the policy in the file Firefox reads,
// or the system's file.
std::string firefoxDeployment(const Browser& browser, const PolicyReader& reader,
                              std::span<const PolicySource> sources, const PolicySource* effective,
                              const std::vector<std::string>& hosts) {
  const std::string skipDomains(kFirefoxSkipDomains);
  if (reader.store == PolicyStore::Registry) {
    const std::string hklm = "HKLM\\" + browser.policyPlaces.front();
    const std::string key = hklm + "\\LocalNetworkAccess\\SkipDomains";
    std::size_t used = 0;
    for (const PolicySource& source : sources) {
      if (source.where == hklm && source.lists) {
        if (const auto list = source.lists->find(skipDomains); list != source.lists->end()) {
          used = list->second.size();
        }
      }
    }
    std::vector<std::string> commands;
    for (const std::string& host : hosts) {
      commands.push_back("reg add \"" + key + "\" /v " + std::to_string(++used) +
                         " /t REG_SZ /d \"" + host + "\" /f");
    }
    return "As administrator (or by Group Policy, " + key + "): " + joined(commands, " && ");
  }
  if (effective != nullptr) {
    const auto list = effective->lists->find(skipDomains);
    if (list == effective->lists->end()) {
      return "Add to LocalNetworkAccess in " + effective->where + " the member " +
             firefoxSkipList(hosts);
    }
    std::vector<std::string> domains = list->second;
    domains.insert(domains.end(), hosts.begin(), hosts.end());
    return "Add " + joined(hosts) + " to LocalNetworkAccess.SkipDomains in " + effective->where +
           ": " + firefoxSkipList(domains);
  }
  for (const PolicySource& source : sources) {
    if (source.lists) {
      return "Add to \"policies\" in " + source.where + " the member \"LocalNetworkAccess\": {" +
             firefoxSkipList(hosts) + "}";
    }
  }
  return "Write " + browser.policyPlaces.front() +
         "/policies.json (as root, making its folder if need be): {\"policies\": "
         "{\"LocalNetworkAccess\": {" +
         firefoxSkipList(hosts) + "}}}";
}

Results checkFirefox(const Browser& browser, const PolicyReader& reader,
                     std::span<const PageOrigin> origins) {
  const std::string id = "browser." + browser.id;
  const std::vector<PolicySource> sources = reader.read(browser);
  Results problems;
  const PolicySource* effective = nullptr;
  for (const PolicySource& source : sources) {
    if (source.lists) {
      if (effective == nullptr && source.lists->contains(kFirefoxPolicy)) {
        effective = &source;
      }
      continue;
    }
    if (reader.store == PolicyStore::Registry && !source.where.ends_with(".json")) {
      problems.push_back({id, Status::Warn,
                          "the policy key " + source.where + " cannot be read (" +
                              source.lists.error().message + "): " + browser.name +
                              " may take its policies, this check cannot tell",
                          "Let users read the key (regedit, Permissions), as Group Policy does."});
    } else {
      problems.push_back({id, Status::Warn,
                          "the policy file " + source.where + " cannot be used (" +
                              source.lists.error().message + "): " + browser.name +
                              " does not take its LocalNetworkAccess",
                          "Correct the file: one JSON object, for example {\"policies\": "
                          "{\"LocalNetworkAccess\": {" +
                              firefoxSkipList({origins.front().host}) + "}}}."});
    }
  }
  const auto withProblems = [&problems](Result first) {
    Results results{std::move(first)};
    results.insert(results.end(), problems.begin(), problems.end());
    return results;
  };
  if (effective != nullptr) {
    for (const auto& [flag, what] :
         {std::pair{kFirefoxEnabled, " has its Local Network Access checks off"},
          std::pair{kFirefoxPrompting,
                    " neither holds nor asks about requests to this computer"}}) {
      if (firefoxFlag(*effective->lists, flag) == false) {
        return withProblems({id, Status::Ok,
                             browser.name + what + " (" + std::string(flag) + " false in " +
                                 effective->where + "): every page reaches it without asking",
                             ""});
      }
    }
  }
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* skip = &kNone;
  if (effective != nullptr) {
    if (const auto list = effective->lists->find(kFirefoxSkipDomains);
        list != effective->lists->end()) {
      skip = &list->second;
    }
  }
  std::vector<std::string> allowed;
  std::vector<std::string> asked;
  std::vector<std::string> hosts;  // of the pages asked about, each once
  for (const PageOrigin& origin : origins) {
    const std::string page = "https://" + origin.entry;
    if (onThisComputer(origin.host)) {
      allowed.push_back(page + " (a page from this computer, not asked)");
      continue;
    }
    const auto entry = std::ranges::find_if(
        *skip, [&origin](const std::string& e) { return SkipDomainMatches(e, origin.host); });
    if (entry != skip->end()) {
      allowed.push_back(page + " (SkipDomains " + log::Quote(*entry) + " in " + effective->where +
                        ")");
      continue;
    }
    asked.push_back(page);
    if (std::ranges::find(hosts, origin.host) == hosts.end()) {
      hosts.push_back(origin.host);
    }
  }
  if (asked.empty()) {
    return withProblems({id, Status::Ok,
                         browser.name + " lets these pages reach this computer without asking: " +
                             joined(allowed, "; "),
                         ""});
  }
  std::string found = browser.name +
                      " will ask the receptionist to allow access to this device for " +
                      joined(asked);
  if (!allowed.empty()) {
    found += "; allowed: " + joined(allowed);
  }
  return withProblems(
      {id, Status::Warn, found, firefoxDeployment(browser, reader, sources, effective, hosts)});
}

}  // namespace

bool SkipDomainMatches(std::string_view entry, std::string_view host) {
  if (entry.starts_with("*.")) {
    const std::string_view domain = entry.substr(2);
    return !domain.empty() && domain.find_first_of("*:/") == std::string_view::npos &&
           (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.'));
  }
  return !entry.empty() && entry == host;
}

model::Result<PolicyLists> ParseFirefoxPolicyFile(std::string_view text) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error) {
    return model::Fail("not JSON: " + error.message());
  }
  if (!value.is_object()) {
    return model::Fail("not a JSON object");
  }
  PolicyLists lists;
  const boost::json::value* policies = value.as_object().if_contains("policies");
  if (policies == nullptr) {
    return lists;
  }
  if (!policies->is_object()) {
    return model::Fail("\"policies\" is not a JSON object");
  }
  const boost::json::value* policy = policies->as_object().if_contains(kFirefoxPolicy);
  if (policy == nullptr) {
    return lists;
  }
  if (!policy->is_object()) {
    return model::Fail("LocalNetworkAccess is not a JSON object");
  }
  lists[std::string(kFirefoxPolicy)];
  for (const std::string_view flag : {kFirefoxEnabled, kFirefoxPrompting}) {
    const std::string_view name = flag.substr(kFirefoxPolicy.size() + 1);
    if (const boost::json::value* member = policy->as_object().if_contains(name)) {
      if (!member->is_bool()) {
        return model::Fail(std::string(flag) + " is not true or false");
      }
      lists[std::string(flag)] = {member->as_bool() ? "true" : "false"};
    }
  }
  const std::string_view skipName = kFirefoxSkipDomains.substr(kFirefoxPolicy.size() + 1);
  if (const boost::json::value* member = policy->as_object().if_contains(skipName)) {
    const boost::json::array* array = member->if_array();
    if (array == nullptr ||
        !std::ranges::all_of(*array, [](const auto& item) { return item.is_string(); })) {
      return model::Fail(std::string(kFirefoxSkipDomains) + " is not a list of strings");
    }
    std::vector<std::string>& list = lists[std::string(kFirefoxSkipDomains)];
    for (const boost::json::value& item : *array) {
      list.emplace_back(item.as_string());
    }
  }
  return lists;
}

bool PolicyPatternMatches(std::string_view pattern, std::string_view scheme, std::string_view host,
                          int port) {
  if (pattern == "*") {
    return true;
  }
  std::string_view rest = pattern;
  if (const std::size_t separator = rest.find("://"); separator != std::string_view::npos) {
    const std::string_view patternScheme = rest.substr(0, separator);
    if (patternScheme.empty() || (patternScheme != "*" && !equalNoCase(patternScheme, scheme))) {
      return false;
    }
    rest.remove_prefix(separator + 3);
  }
  // Content settings match origins: a path, but for an empty one, makes the
  // pattern invalid.
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash);
    if (path != "/" && path != "/*") {
      return false;
    }
    rest = rest.substr(0, slash);
  }
  const bool subdomains = rest.starts_with("[*.]");
  if (subdomains) {
    rest.remove_prefix(4);
  }
  std::string_view patternHost = rest;
  std::optional<std::string_view> patternPort;
  const std::size_t close = rest.starts_with('[') ? rest.find(']') : 0;
  if (close == std::string_view::npos) {
    return false;
  }
  if (const std::size_t colon = rest.find(':', close); colon != std::string_view::npos) {
    patternHost = rest.substr(0, colon);
    patternPort = rest.substr(colon + 1);
  }
  if (patternPort && *patternPort != "*") {
    const auto number = parsePort(*patternPort);
    if (!number || *number != port) {
      return false;
    }
  }
  if (patternHost == "*") {
    return !subdomains;
  }
  if (patternHost.empty() || patternHost.find('*') != std::string_view::npos) {
    return false;
  }
  if (equalNoCase(patternHost, host)) {
    return true;
  }
  return subdomains && host.size() > patternHost.size() &&
         host[host.size() - patternHost.size() - 1] == '.' &&
         equalNoCase(host.substr(host.size() - patternHost.size()), patternHost);
}

model::Result<PolicyLists> ParsePolicyFile(std::string_view text) {
  boost::json::parse_options options;
  options.allow_trailing_commas = true;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) {
    return model::Fail("not JSON: " + error.message());
  }
  if (!value.is_object()) {
    return model::Fail("not a JSON object");
  }
  PolicyLists lists;
  for (const std::string_view name : kListPolicies) {
    const boost::json::value* member = value.as_object().if_contains(name);
    if (member == nullptr) {
      continue;
    }
    const boost::json::array* array = member->if_array();
    if (array == nullptr ||
        !std::ranges::all_of(*array, [](const auto& item) { return item.is_string(); })) {
      return model::Fail(std::string(name) + " is not a list of strings");
    }
    std::vector<std::string>& list = lists[std::string(name)];
    for (const boost::json::value& item : *array) {
      list.emplace_back(item.as_string());
    }
  }
  return lists;
}

Results CheckBrowsers(const model::config::Config* config, std::span<const Browser> browsers,
                      const PolicyReader& reader) {
  if (config == nullptr) {
    return {{"browser", Status::Skipped, "the configuration could not be read", ""}};
  }
  std::vector<const Browser*> installed;
  std::vector<std::string> names;
  for (const Browser& browser : browsers) {
    names.push_back(browser.name);
    if (reader.installed(browser)) {
      installed.push_back(&browser);
    }
  }
  if (installed.empty()) {
    return {{"browser", Status::Skipped,
             "none of " + joined(names) +
                 " is installed here: no Local Network Access policy to look at",
             ""}};
  }
  const http::OriginRule rule(config->Server.AllowedHosts);
  std::vector<PageOrigin> origins;
  for (const std::string& entry : http::SplitAllowedHosts(config->Server.AllowedHosts)) {
    if (auto origin = pageOrigin(entry)) {
      origins.push_back(std::move(*origin));
    }
  }
  Results results;
  for (const Browser* browser : installed) {
    const std::string id = "browser." + browser->id;
    if (rule.AnyOrigin()) {
      results.push_back({id, Status::Skipped,
                         "allowed_hosts is \"*\": with no page named, " + browser->name +
                             "'s Local Network Access policies cannot be checked for it (see the "
                             "origins check)",
                         ""});
    } else if (origins.empty()) {
      results.push_back({id, Status::Skipped,
                         "allowed_hosts admits no page with an address (see the origins check)",
                         ""});
    } else {
      Results found = browser->family == BrowserFamily::Firefox
                          ? checkFirefox(*browser, reader, origins)
                          : checkBrowser(*browser, reader, origins);
      for (Result& result : found) {
        results.push_back(std::move(result));
      }
    }
  }
  return results;
}

}  // namespace tavro::check

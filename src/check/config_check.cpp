#include "check/config_check.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "config/config.hpp"
#include "http/origin.hpp"
#include "log/quote.hpp"

namespace tavro::check {
namespace {

std::filesystem::path fsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string fullPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(fsPath(path), error);
  if (error) {
    return path;
  }
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

// The first JSON value is all a start reads, but a file that large is not a
// configuration: read no more than this for the look at its members.
constexpr std::streamsize kMembersReadLimit = 1 << 20;

std::string readSome(const std::string& path) {
  std::ifstream file(fsPath(path), std::ios::binary);
  std::string text(static_cast<std::size_t>(kMembersReadLimit), '\0');
  file.read(text.data(), kMembersReadLimit);
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return text;
}

// The host of an entry, when it can be a page's host at all: a name of
// letters, digits, dots, hyphens and underscores, or an IP address (IPv6 in
// brackets).
bool pageHost(std::string_view host) {
  if (host.starts_with('[')) {
    return host.size() > 2 && host.ends_with(']') &&
           host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos;
  }
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

std::vector<std::string> OriginsOfPagesAt(std::string_view entry) {
  std::string_view host = entry;
  std::string_view port;
  const std::size_t close = entry.find(']');
  const std::size_t colon =
      entry.find(':', entry.starts_with('[') && close != std::string_view::npos ? close : 0);
  if (colon != std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
  }
  if (!pageHost(host)) {
    return {};
  }
  std::string lower(host);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A port that is a scheme's own names a page of that scheme; any other,
  // or none, a page of either.
  std::vector<std::string> origins;
  for (const auto& [scheme, own] : {std::pair{"https", "443"}, std::pair{"http", "80"}}) {
    const bool otherOwn = port == (std::string_view(own) == "443" ? "80" : "443");
    if (!otherOwn) {
      origins.push_back(std::string(scheme) + "://" + lower +
                        (port.empty() || port == own ? "" : ":" + std::string(port)));
    }
  }
  return origins;
}

ConfigFound CheckConfiguration(const std::string& path) {
  ConfigFound found;
  found.path = fullPath(path);
  const std::string& shown = found.path;
  auto config = config::ReadConfig(path);
  if (!config) {
    std::error_code error;
    const bool exists = std::filesystem::exists(fsPath(path), error);
    found.results.push_back(
        {"config.file", Status::Fail, shown + ": Config read error: " + config.error().message,
         exists ? "Correct the file: it must be one JSON object as the README shows."
                : "Create the file, or name the one to use with -confFilePath."});
    return found;
  }
  found.results.push_back({"config.file", Status::Ok, shown + " read", ""});
  found.results.push_back(
      {"config.server", Status::Ok, "Server config: " + config->Server.String(), ""});
  found.results.push_back(
      {"config.device", Status::Ok, "Device config: " + config->Device.String(), ""});
  found.results.push_back({"config.log", Status::Ok, "Log config: " + config->Log.String(), ""});

  const auto unknown = config::FindUnknownMembers(readSome(path));
  for (const config::UnknownMember& member : unknown) {
    found.results.push_back(
        {"config.members", Status::Warn,
         "unknown member " + log::Quote(member.path) + " is ignored: its setting keeps the default",
         member.nearest.empty()
             ? "Remove it or correct its name; the README lists every setting."
             : "Did you mean " + log::Quote(member.nearest) + "? Correct the name."});
  }
  if (unknown.empty()) {
    found.results.push_back({"config.members", Status::Ok, "every member is a known setting", ""});
  }
  found.config = std::move(*config);
  return found;
}

Results CheckOrigins(const model::config::Config* config) {
  if (config == nullptr) {
    return {{"origins", Status::Skipped, "the configuration could not be read", ""}};
  }
  const std::string& allowed = config->Server.AllowedHosts;
  const http::OriginRule rule(allowed);
  if (rule.AnyOrigin()) {
    return {{"origins", Status::Warn,
             "allowed_hosts is \"*\": a page of any site open in the browser may read the record",
             "Set \"allowed_hosts\" to the host of the medical information system, for example "
             "\"allowed_hosts\": \"mis.clinic.example\" (with \":port\" when its address has "
             "one)."}};
  }
  Results results;
  std::string hosts;
  for (const std::string& entry : http::SplitAllowedHosts(allowed)) {
    hosts += (hosts.empty() ? "" : ", ") + log::Quote(entry);
    if (entry.empty()) {
      results.push_back({"origins", Status::Warn,
                         "allowed_hosts has an empty entry: it admits only pages without an "
                         "origin host",
                         "Remove the extra comma from \"allowed_hosts\"."});
      continue;
    }
    // Judged by the service's own rule: the entry is dead when it admits
    // none of the origins a browser sends for the pages it names.
    const std::vector<std::string> origins = OriginsOfPagesAt(entry);
    const http::OriginRule alone(std::vector<std::string>{entry});
    if (std::ranges::any_of(origins,
                            [&](const std::string& origin) { return alone.Allows(origin); })) {
      continue;
    }
    if (origins.empty()) {
      results.push_back({"origins", Status::Warn,
                         "allowed_hosts entry " + log::Quote(entry) +
                             " never matches: an entry is a host, with \":port\" when the "
                             "page's address has one",
                         "Write the host alone, without scheme, path or spaces, for example "
                         "\"mis.clinic.example\" or \"mis.clinic.example:8443\"."});
      continue;
    }
    // What a browser sends for it: the first origin without its scheme.
    const std::string& sent = origins.front();
    const std::string host = sent.substr(sent.find("://") + 3);
    results.push_back({"origins", Status::Warn,
                       "allowed_hosts entry " + log::Quote(entry) +
                           " never matches: a page there "
                           "sends the origin " +
                           log::Quote(sent) +
                           " (browsers write the host in lower case and leave out the "
                           "scheme's own port, 443 or 80), and entries are compared exactly",
                       "Write the entry as browsers send it: " + log::Quote(host) + "."});
  }
  results.insert(results.begin(),
                 {"origins", Status::Ok, "pages from " + hosts + " may use the service", ""});
  return results;
}

}  // namespace tavro::check

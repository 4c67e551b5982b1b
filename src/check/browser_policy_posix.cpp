#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "check/browser_check.hpp"

namespace tavro::check {
namespace {

namespace fs = std::filesystem;

// A policy file is a few lines; one that large is no policy file.
constexpr std::size_t kPolicyFileLimit = 1 << 20;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool onPath(const std::string& program) {
  std::string folders = "/usr/bin";
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    folders = std::string(path) + ":" + folders;
  }
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && present(fs::path(folder) / program)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

model::Result<PolicyLists> readPolicyFile(
    const fs::path& file, model::Result<PolicyLists> (*parse)(std::string_view) = ParsePolicyFile) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error(errno, std::generic_category());
    return model::Fail(error.message());
  }
  std::string text(kPolicyFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (text.size() > kPolicyFileLimit) {
    return model::Fail("larger than 1 MiB");
  }
  return parse(text);
}

// Firefox reads the system's policies.json where there is one, and then no
// other; else the one in its installation's distribution folder.
std::vector<PolicySource> readFirefox(const Browser& browser) {
  const fs::path system = fs::path(browser.policyPlaces.front()) / "policies.json";
  if (present(system)) {
    return {{system.string(), readPolicyFile(system, ParseFirefoxPolicyFile)}};
  }
  std::vector<PolicySource> sources;
  for (const std::string& folder : browser.installFolders) {
    const fs::path file = fs::path(folder) / "distribution" / "policies.json";
    if (present(file)) {
      sources.push_back({file.string(), readPolicyFile(file, ParseFirefoxPolicyFile)});
    }
  }
  return sources;
}

}  // namespace

std::vector<Browser> KnownBrowsers() {
  std::vector<Browser> browsers = {
      {"chrome",
       "Google Chrome",
       {"google-chrome", "google-chrome-stable"},
       {"/opt/google/chrome"},
       {"/etc/opt/chrome/policies/managed"}},
      {"chromium",
       "Chromium",
       {"chromium", "chromium-browser"},
       {},
       {"/etc/chromium/policies/managed", "/etc/chromium-browser/policies/managed"}},
      {"edge",
       "Microsoft Edge",
       {"microsoft-edge", "microsoft-edge-stable"},
       {"/opt/microsoft/msedge"},
       {"/etc/opt/edge/policies/managed"}},
      {"firefox",
       "Mozilla Firefox",
       {"firefox", "firefox-esr"},
       {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/usr/lib64/firefox", "/opt/firefox"},
       {"/etc/firefox/policies"},
       BrowserFamily::Firefox},
  };
  // A policy is proposed for the first folder: one that is there already
  // (Ubuntu's Chromium has only the second) rather than one to be made.
  for (Browser& browser : browsers) {
    std::ranges::stable_partition(browser.policyPlaces,
                                  [](const std::string& folder) { return present(folder); });
  }
  return browsers;
}

PolicyReader RealPolicyReader() {
  return {
      .store = PolicyStore::JsonFiles,
      .installed =
          [](const Browser& browser) {
            return std::ranges::any_of(browser.programs, onPath) ||
                   std::ranges::any_of(browser.installFolders,
                                       [](const std::string& folder) { return present(folder); }) ||
                   std::ranges::any_of(browser.policyPlaces,
                                       [](const std::string& folder) { return present(folder); });
          },
      .read =
          [](const Browser& browser) {
            if (browser.family == BrowserFamily::Firefox) {
              return readFirefox(browser);
            }
            std::vector<PolicySource> sources;
            for (const std::string& place : browser.policyPlaces) {
              std::error_code error;
              fs::directory_iterator folder(place, error);
              if (error) {
                if (present(place)) {
                  sources.push_back({place, model::Fail(error.message())});
                }
                continue;
              }
              // The browser reads a folder's files in name order.
              std::vector<fs::path> files;
              for (const fs::directory_entry& entry : folder) {
                if (entry.path().extension() == ".json" && entry.is_regular_file(error)) {
                  files.push_back(entry.path());
                }
              }
              std::ranges::sort(files);
              for (const fs::path& file : files) {
                sources.push_back({file.string(), readPolicyFile(file)});
              }
            }
            return sources;
          },
  };
}

}  // namespace tavro::check

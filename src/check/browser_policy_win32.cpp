#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "check/browser_check.hpp"
#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "os/unique.hpp"
#include "text/windows.hpp"

namespace tavro::check {
namespace {

using os::UniqueKey;

// The key `path` below `parent` opened for reading; an empty owner when
// there is no such key.
model::Result<UniqueKey> openKey(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  // The 64-bit view, which the browsers read whatever this program's width.
  const LSTATUS status =
      ::RegOpenKeyExW(parent, text::ToWide(path).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    return UniqueKey();
  }
  if (status != ERROR_SUCCESS) {
    return std::unexpected(os::CallError("RegOpenKeyEx " + path, static_cast<int>(status)));
  }
  return UniqueKey(key);
}

// The string values of a list policy's key ("1", "2", ... as Group Policy
// writes them); values of other types are not patterns.
model::Result<std::vector<std::string>> strings(HKEY key, const std::string& where) {
  DWORD count = 0;
  DWORD nameLength = 0;
  DWORD dataSize = 0;
  LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &count, &nameLength, &dataSize, nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    return std::unexpected(os::CallError("RegQueryInfoKey " + where, static_cast<int>(status)));
  }
  std::vector<std::string> values;
  std::wstring name(nameLength + 1, L'\0');
  std::vector<BYTE> data(dataSize + sizeof(wchar_t));
  for (DWORD index = 0; index < count; ++index) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size() - sizeof(wchar_t));
    status =
        ::RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &size);
    if (status == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (status != ERROR_SUCCESS) {
      return std::unexpected(os::CallError("RegEnumValue " + where, static_cast<int>(status)));
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      continue;
    }
    std::wstring value(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') {
      value.pop_back();
    }
    values.push_back(text::FromWide(value));
  }
  return values;
}

constexpr std::array<std::string_view, 4> kListPolicies = {kLocalNetworkAllowed, kLoopbackAllowed,
                                                           kLocalNetworkBlocked, kLoopbackBlocked};

struct Hive {
  HKEY root;
  const char* name;
};
const std::array<Hive, 2> kHives = {Hive{HKEY_LOCAL_MACHINE, "HKLM"},
                                    Hive{HKEY_CURRENT_USER, "HKCU"}};

bool keyExists(const std::string& path) {
  for (const Hive& hive : kHives) {
    if (auto key = openKey(hive.root, path); key && *key) {
      return true;
    }
  }
  return false;
}

// A DWORD value of `key`, nothing when there is none.
model::Result<std::optional<DWORD>> dword(HKEY key, const char* name, const std::string& where) {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status = ::RegGetValueW(key, nullptr, text::ToWide(name).c_str(), RRF_RT_REG_DWORD,
                                        nullptr, &value, &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    return std::nullopt;
  }
  if (status != ERROR_SUCCESS) {
    return std::unexpected(
        os::CallError("RegGetValue " + where + "\\" + name, static_cast<int>(status)));
  }
  return value;
}

// Firefox's LocalNetworkAccess below its policy key, as Group Policy writes
// it: DWORD values Enabled and EnablePrompting, the list SkipDomains a key of
// its own with the values 1, 2, ...
model::Result<PolicyLists> firefoxKey(HKEY policies, const std::string& where) {
  PolicyLists lists;
  auto policy = openKey(policies, std::string(kFirefoxPolicy));
  if (!policy) {
    return std::unexpected(policy.error());
  }
  if (!*policy) {
    return lists;
  }
  const std::string at = where + "\\" + std::string(kFirefoxPolicy);
  lists[std::string(kFirefoxPolicy)];
  for (const std::string_view flag : {kFirefoxEnabled, kFirefoxPrompting}) {
    const std::string name(flag.substr(kFirefoxPolicy.size() + 1));
    auto value = dword(policy->get(), name.c_str(), at);
    if (!value) {
      return std::unexpected(value.error());
    }
    if (*value) {
      lists[std::string(flag)] = {**value != 0 ? "true" : "false"};
    }
  }
  auto skip = openKey(policy->get(), "SkipDomains");
  if (!skip) {
    return std::unexpected(skip.error());
  }
  if (*skip) {
    auto values = strings(skip->get(), at + "\\SkipDomains");
    if (!values) {
      return std::unexpected(values.error());
    }
    lists[std::string(kFirefoxSkipDomains)] = std::move(*values);
  }
  return lists;
}

// Where App Paths says firefox.exe is, or nothing.
std::optional<std::filesystem::path> firefoxProgram() {
  for (const Hive& hive : kHives) {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = sizeof path;
    if (::RegGetValueW(hive.root,
                       L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe",
                       nullptr, RRF_RT_REG_SZ, nullptr, path, &size) == ERROR_SUCCESS &&
        path[0] != L'\0') {
      std::wstring program(path);
      // App Paths values are sometimes written in quotes.
      if (program.size() > 1 && program.front() == L'"' && program.back() == L'"') {
        program = program.substr(1, program.size() - 2);
      }
      return std::filesystem::path(program);
    }
  }
  return std::nullopt;
}

model::Result<PolicyLists> readFirefoxFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return model::Fail("cannot be opened");
  }
  constexpr std::size_t kLimit = 1 << 20;
  std::string text(kLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (text.size() > kLimit) {
    return model::Fail("larger than 1 MiB");
  }
  return ParseFirefoxPolicyFile(text);
}

// Firefox ranks the registry over its distribution file, and HKLM over HKCU.
std::vector<PolicySource> readFirefox(const Browser& browser) {
  std::vector<PolicySource> sources;
  const std::string& place = browser.policyPlaces.front();
  for (const Hive& hive : kHives) {
    const std::string where = std::string(hive.name) + "\\" + place;
    auto key = openKey(hive.root, place);
    if (!key) {
      sources.push_back({where, std::unexpected(key.error())});
    } else if (*key) {
      sources.push_back({where, firefoxKey(key->get(), where)});
    }
  }
  if (const auto program = firefoxProgram()) {
    const std::filesystem::path file = program->parent_path() / "distribution" / "policies.json";
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
      sources.push_back({text::FromWide(file.wstring()), readFirefoxFile(file)});
    }
  }
  return sources;
}

}  // namespace

std::vector<Browser> KnownBrowsers() {
  // Chromium registers no App Paths name of its own (it shares chrome.exe).
  return {
      {"chrome", "Google Chrome", {"chrome.exe"}, {}, {"SOFTWARE\\Policies\\Google\\Chrome"}},
      {"chromium", "Chromium", {}, {}, {"SOFTWARE\\Policies\\Chromium"}},
      {"edge", "Microsoft Edge", {"msedge.exe"}, {}, {"SOFTWARE\\Policies\\Microsoft\\Edge"}},
      {"firefox",
       "Mozilla Firefox",
       {"firefox.exe"},
       {},
       {"SOFTWARE\\Policies\\Mozilla\\Firefox"},
       BrowserFamily::Firefox},
  };
}

PolicyReader RealPolicyReader() {
  return {
      .store = PolicyStore::Registry,
      .installed =
          [](const Browser& browser) {
            for (const std::string& program : browser.programs) {
              if (keyExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
                            program)) {
                return true;
              }
            }
            return keyExists(browser.policyPlaces.front());
          },
      .read =
          [](const Browser& browser) {
            if (browser.family == BrowserFamily::Firefox) {
              return readFirefox(browser);
            }
            std::vector<PolicySource> sources;
            const std::string& place = browser.policyPlaces.front();
            for (const Hive& hive : kHives) {
              const std::string where = std::string(hive.name) + "\\" + place;
              auto key = openKey(hive.root, place);
              if (!key) {
                sources.push_back({where, std::unexpected(key.error())});
                continue;
              }
              if (!*key) {
                continue;
              }
              PolicyLists lists;
              model::Status read;
              for (const std::string_view policy : kListPolicies) {
                const std::string name(policy);
                auto list = openKey(key->get(), name);
                if (list && !*list) {
                  continue;
                }
                auto values =
                    list ? strings(list->get(), where + "\\" + name)
                         : model::Result<std::vector<std::string>>(std::unexpected(list.error()));
                if (!values) {
                  read = std::unexpected(values.error());
                  break;
                }
                lists[name] = std::move(*values);
              }
              sources.push_back(
                  {where, read ? model::Result<PolicyLists>(std::move(lists))
                               : model::Result<PolicyLists>(std::unexpected(read.error()))});
            }
            return sources;
          },
  };
}

}  // namespace tavro::check

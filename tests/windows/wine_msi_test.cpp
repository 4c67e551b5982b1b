// The Windows Installer package: its tables as msitools read them back, and
// an installation, an upgrade and an uninstallation by Wine's msiexec in a
// prefix of the test's own, with a service manager of its own.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/wine.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

const std::string kVersion = TAVRO_VERSION;
const fs::path kPackage =
    fs::path(TAVRO_WINDOWS_BIN).parent_path() / ("tavro-" + kVersion + "-x64.msi");

struct Service {
  std::string key;  // the SERVICE property's value
  std::string program;
  std::string name;
};
const Service kServices[] = {
    {"scanner", "scanner_service", "Barcode scanner extencion"},
    {"card_reader", "card_reader_service", "Card reader extencion"},
    {"mix", "mix_service", "Card reader & barcode scanner extencion"},
};

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The rows of a table as `msiinfo export` writes them, tab-separated,
// without the three lines of column names, types and keys.
std::vector<std::string> Rows(const std::string& table) {
  std::string out;
  std::string err;
  const testing::TempDir cwd;
  const auto exit = testing::RunProcess({TAVRO_MSIINFO, "export", kPackage.string(), table},
                                        cwd.path(), &out, &err);
  EXPECT_EQ(exit.status, 0) << table << ": " << err;
  std::erase(out, '\r');
  std::vector<std::string> rows;
  std::istringstream lines(out);
  int header = 3;
  for (std::string line; std::getline(lines, line);) {
    if (header > 0) {
      --header;
    } else {
      rows.push_back(line);
    }
  }
  return rows;
}

TEST(MsiPackageTest, TablesHoldTheProgramsTheServicesAndTheConfiguration) {
  ASSERT_TRUE(fs::exists(kPackage)) << kPackage << " is missing (the windows build makes it)";

  std::vector<std::string> files = {
      "scanner_console.exe\tscanner_console\tscanner_console.exe",
      "card_reader_console.exe\tcard_reader_console\tcard_reader_console.exe",
      "mix_console.exe\tmix_console\tmix_console.exe",
      "README.md\treadme\tREADME.md",
      "conf.json\tconfiguration\tconf.json",
  };
  std::vector<std::string> services;
  std::vector<std::string> controls;
  std::vector<std::string> components;
  std::vector<std::string> failureActions;
  std::vector<std::string> eventSources;
  for (const Service& s : kServices) {
    for (const std::string variant : {"auto", "manual"}) {
      const std::string id = s.key + "_" + variant;
      const bool chosen = variant == "auto";
      files.push_back(id + ".exe\t" + id + "\t" + s.program + ".exe");
      // Start type 2 (automatic) or 3 (on demand); error control normal
      // and vital; the configuration's path quoted, so that blanks in it
      // never split it.
      services.push_back(id + "\t" + s.name + "\t" + s.name + "\t16\t" + (chosen ? "2" : "3") +
                         "\t32769\t\t\t\t\t-confFilePath \"[DATADIR]conf.json\"\t" + id + "\t" +
                         s.name);
      // Started at installation only when chosen; stopped at installation
      // and uninstallation, deleted at uninstallation; waited for.
      controls.push_back(id + "\t" + s.name + "\t" + (chosen ? "163" : "162") + "\t\t1\t" + id);
      components.push_back(id + "\tINSTALLDIR\t256\tSERVICE" + (chosen ? "=" : "<>") + "\"" +
                           s.key + "\"\t" + id + ".exe");
      failureActions.push_back(id + "\t" + s.name +
                               "\t1\t86400\t\t\t1[~]1[~]1\t5000[~]5000[~]60000\t" + id);
      eventSources.push_back("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                             s.name + "\\\t" + "EventMessageFile\t[#" + id + ".exe]\t" + id);
    }
  }

  // File: key, component, name (the size and sequence columns dropped).
  std::vector<std::string> fileRows;
  for (const std::string& row : Rows("File")) {
    std::istringstream fields(row);
    std::string key, component, name;
    std::getline(fields, key, '\t');
    std::getline(fields, component, '\t');
    std::getline(fields, name, '\t');
    fileRows.push_back(key + "\t" + component + "\t" + name);
  }
  EXPECT_THAT(fileRows, UnorderedElementsAreArray(files));
  EXPECT_THAT(Rows("ServiceInstall"), UnorderedElementsAreArray(services));
  EXPECT_THAT(Rows("ServiceControl"), UnorderedElementsAreArray(controls));
  EXPECT_THAT(Rows("MsiServiceConfigFailureActions"), UnorderedElementsAreArray(failureActions));

  // Component without its GUID: id, folder, attributes, condition, key.
  std::vector<std::string> componentRows;
  for (const std::string& row : Rows("Component")) {
    const auto tab = row.find('\t');
    componentRows.push_back(row.substr(0, tab) + row.substr(row.find('\t', tab + 1)));
  }
  // 256: 64-bit; the configuration never overwritten (128) and, like the
  // log folder, never removed (16).
  components.push_back("configuration\tDATADIR\t400\t\tconf.json");
  components.push_back("logs\tLOGDIR\t272\t\t");
  EXPECT_THAT(componentRows, IsSupersetOf(components));

  EXPECT_THAT(Rows("Directory"),
              IsSupersetOf({"INSTALLDIR\tProgramFiles64Folder\tTavro",
                            "DATADIR\tCommonAppDataFolder\tTavro", "LOGDIR\tDATADIR\tlogs",
                            "MENUDIR\tProgramMenuFolder\tTavro client extension"}));
  // The Start menu's check runs the chosen service's program in a console
  // that stays open, with the service's configuration.
  EXPECT_THAT(Rows("Shortcut"),
              ElementsAre(StartsWith(
                  "check\tMENUDIR\tCheck this computer\tcheck_shortcut\t[System64Folder]cmd.exe\t"
                  "/k \"\"[INSTALLDIR][SERVICE]_service.exe\" -check -confFilePath "
                  "\"[DATADIR]conf.json\"\"\t")));
  EXPECT_THAT(Rows("Property"),
              IsSupersetOf({"ProductVersion\t" + kVersion,
                            std::string("UpgradeCode\t{AD260C80-FFBE-4F7C-96EA-82EA7101F232}"),
                            std::string("SecureCustomProperties\t"
                                        "WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICE")}));
  EXPECT_THAT(Rows("LaunchCondition"),
              IsSupersetOf({"Installed OR SERVICE=\"mix\" OR SERVICE=\"card_reader\" OR "
                            "SERVICE=\"scanner\"\tSERVICE must be mix, card_reader or scanner."}));
  // The choice, remembered, is made before the launch conditions look at it.
  for (const std::string sequence : {"InstallExecuteSequence", "InstallUISequence"}) {
    EXPECT_THAT(Rows(sequence),
                IsSupersetOf({"ServiceFromEarlierInstallation\tNOT SERVICE AND SAVED_SERVICE\t51",
                              "ServiceByDefault\tNOT SERVICE\t52", "LaunchConditions\t\t100"}))
        << sequence;
  }
  EXPECT_THAT(Rows("InstallExecuteSequence"), IsSupersetOf({"MsiConfigureServices\t\t5850"}));

  std::vector<std::string> registry;
  for (const std::string& row : Rows("Registry")) {
    registry.push_back(row.substr(row.find('\t') + 3));  // without the key and the root (2)
  }
  EXPECT_THAT(registry, IsSupersetOf(eventSources));

  std::vector<std::string> permissions;
  for (const std::string object :
       {"DATADIR\tCreateFolder", "LOGDIR\tCreateFolder", "conf.json\tFile"}) {
    permissions.push_back(object + "\t\tSYSTEM\t268435456");
    permissions.push_back(object + "\t\tAdministrators\t268435456");
    permissions.push_back(object + "\t\tUsers\t-1610612736");
  }
  EXPECT_THAT(Rows("LockPermissions"), UnorderedElementsAreArray(permissions));

  // The configuration it carries is the default one.
  const testing::TempDir out;
  std::string err;
  ASSERT_EQ(testing::RunProcess({TAVRO_MSIEXTRACT, "-C", out.path().string(), kPackage.string()},
                                out.path(), nullptr, &err)
                .status,
            0)
      << err;
  EXPECT_EQ(ReadFile(out / "Tavro" / "conf.json"),
            ReadFile(fs::path(TAVRO_SOURCE_DIR) / "packaging" / "windows" / "conf.json"));
}

// A prefix of the test's own, with its server and service manager, ended
// and removed with the test.
class FreshPrefix {
 public:
  // No debug output, and no Mono or Gecko, as for the shared prefix.
  FreshPrefix()
      : environment_{{"WINEPREFIX", (dir_ / "prefix").string()},
                     {"WINEDEBUG", "-all"},
                     {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}} {
    // Persistent processes keep what they inherit: their output goes to a
    // file, never to the pipe that RunProcess waits on.
    const auto log = (dir_ / "wine.log").string();
    fs::create_directory(Path());
    std::string err;
    status_ = testing::RunProcess(
                  {"/bin/sh", "-c", "\"$0\" -p >>\"$2\" 2>&1 && \"$1\" wineboot >>\"$2\" 2>&1",
                   TAVRO_WINESERVER_PATH, TAVRO_WINE_PATH, log},
                  dir_.path(), nullptr, &err, environment_)
                  .status;
  }
  ~FreshPrefix() {
    std::string out;
    testing::RunProcess({TAVRO_WINESERVER_PATH, "-k"}, dir_.path(), &out, &out, environment_);
  }
  FreshPrefix(const FreshPrefix&) = delete;
  FreshPrefix& operator=(const FreshPrefix&) = delete;

  bool Ready() const { return status_ == 0 && fs::exists(Path() / "drive_c"); }
  fs::path Path() const { return dir_ / "prefix"; }
  fs::path ProgramFiles() const { return Path() / "drive_c" / "Program Files" / "Tavro"; }
  fs::path ProgramData() const { return Path() / "drive_c" / "ProgramData" / "Tavro"; }
  // The package's Start-menu folder. Windows Installer puts a per-machine
  // package's shortcuts into the menu of all users; Wine 8's puts them into
  // the installing user's, so both count.
  std::vector<fs::path> StartMenus() const {
    const fs::path menu =
        fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs" / "Tavro client extension";
    std::vector<fs::path> menus{Path() / "drive_c" / "ProgramData" / menu};
    for (std::error_code ec;
         const auto& user : fs::directory_iterator(Path() / "drive_c" / "users", ec)) {
      menus.push_back(user.path() / "AppData" / "Roaming" / menu);
    }
    return menus;
  }
  std::string Log() const { return ReadFile(dir_ / "wine.log"); }
  const std::map<std::string, std::string>& Environment() const { return environment_; }
  const testing::TempDir& Dir() const { return dir_; }

  testing::WineRun Run(const std::vector<std::string>& args) const {
    return testing::RunWine(args, environment_);
  }
  std::string Control(const std::vector<std::string>& args) const {
    return testing::ServiceControl(args, environment_);
  }

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> environment_;
  int status_ = -1;
};

std::string Readers(std::uint16_t port) {
  return testing::MaskDate(
      testing::Exchange(port, "GET /readers HTTP/1.1\r\nHost: localhost\r\n\r\n"));
}

std::string Configuration(std::uint16_t port, const std::string& comPort) {
  return R"({"server": {"server_port": )" + std::to_string(port) +
         R"(}, "device": {"serial_port": ")" + comPort + R"("}})";
}

TEST(MsiInstallTest, InstallsTheChosenServiceUpgradesAndUninstallsKeepingTheConfiguration) {
  ASSERT_TRUE(fs::exists(kPackage)) << kPackage << " is missing (the windows build makes it)";
  FreshPrefix prefix;
  ASSERT_TRUE(prefix.Ready()) << prefix.Log();
  testing::ComPortScanner scanner(prefix.Path(), 5, prefix.Dir());

  // A configuration placed before the installation (as a deployment may
  // place it) is the one the service reads: the package never overwrites it.
  const std::uint16_t port = testing::FreePort();
  fs::create_directories(prefix.ProgramData());
  const std::string placed = Configuration(port, scanner.Port());
  std::ofstream(prefix.ProgramData() / "conf.json", std::ios::binary) << placed;

  auto installed =
      prefix.Run({"msiexec", "/i", testing::WindowsPath(kPackage), "/qn", "SERVICE=scanner"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const std::string program : {"scanner_console", "card_reader_console", "mix_console",
                                    "scanner_service", "card_reader_service", "mix_service"}) {
    EXPECT_TRUE(fs::exists(prefix.ProgramFiles() / (program + ".exe"))) << program;
  }
  EXPECT_TRUE(fs::exists(prefix.ProgramFiles() / "README.md"));
  EXPECT_EQ(ReadFile(prefix.ProgramData() / "conf.json"), placed);
  EXPECT_TRUE(fs::is_directory(prefix.ProgramData() / "logs"));
  EXPECT_TRUE(std::ranges::any_of(prefix.StartMenus(), [](const fs::path& menu) {
    return fs::exists(menu / "Check this computer.lnk");
  }));

  for (const Service& s : kServices) {
    SCOPED_TRACE(s.name);
    const bool chosen = s.key == "scanner";
    EXPECT_THAT(prefix.Control({"status", s.name}),
                StartsWith(chosen ? "state=RUNNING" : "state=STOPPED"));
    const std::string config = prefix.Control({"config", s.name});
    // Wine leaves the program's path unquoted, which Windows quotes; the
    // arguments are the table's.
    EXPECT_THAT(config, HasSubstr("\\Tavro\\" + s.program +
                                  ".exe -confFilePath \"C:\\ProgramData\\Tavro\\conf.json\"\n"));
    EXPECT_THAT(config, HasSubstr(chosen ? "\nstart=auto\n" : "\nstart=demand\n"));
    EXPECT_THAT(config, HasSubstr("\ndisplay=" + s.name + "\ndescription=" + s.name + "\n"));
    const auto source =
        prefix.Run({"reg", "query",
                    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + s.name});
    EXPECT_THAT(source.out, HasSubstr("EventMessageFile    REG_SZ    C:\\Program Files\\Tavro\\" +
                                      s.program + ".exe"));
    EXPECT_THAT(source.out, HasSubstr("TypesSupported    REG_DWORD    0x7"));
  }
  ASSERT_TRUE(testing::WaitForPort(port, 10s));
  EXPECT_EQ(Readers(port), testing::Json200(R"([{"name":"scanner","card":true}])"));

  // The check the Start menu runs, as it runs it: the chosen service runs
  // with this configuration and holds its port. A second service set to
  // start with Windows on the same port fails it.
  const auto serviceHost = [&] {
    const auto run =
        prefix.Run({"C:\\Program Files\\Tavro\\scanner_service.exe", "-check", "-checkJson",
                    "-confFilePath", "C:\\ProgramData\\Tavro\\conf.json"});
    std::vector<std::string> lines;  // "status: detail" of the service host and the port
    boost::system::error_code error;
    const auto report = boost::json::parse(run.out, error);
    EXPECT_FALSE(error) << run.out << run.err;
    if (!error) {
      for (const auto& entry : report.at("checks").as_array()) {
        const auto& check = entry.as_object();
        if (check.at("id") == "service_host" || check.at("id") == "web_front.port") {
          lines.push_back(std::string(check.at("id").as_string()) + " " +
                          std::string(check.at("status").as_string()) + ": " +
                          std::string(check.at("detail").as_string()));
        }
      }
      EXPECT_EQ(run.status, report.at("status") == "fail" ? 1 : 0) << run.out;
    }
    return lines;
  };
  // Wine's table of listeners names no process: the port's holder is then
  // known by its answer alone.
  EXPECT_THAT(serviceHost(),
              ElementsAre(AllOf(StartsWith("web_front.port "), HasSubstr("answers GET /readers")),
                          "service_host ok: the service \"Barcode scanner extencion\" is "
                          "installed, starts with Windows and runs",
                          "service_host ok: \"Barcode scanner extencion\" runs with this "
                          "configuration file, \"C:\\ProgramData\\Tavro\\conf.json\""));
  ASSERT_EQ(prefix.Control({"starttype", "Card reader extencion", "auto"}), "ok");
  EXPECT_THAT(serviceHost(), Contains(StartsWith("service_host fail: ")));
  ASSERT_EQ(prefix.Control({"starttype", "Card reader extencion", "demand"}), "ok");

  // An upgrade to a newer version: the edited configuration stays, and the
  // service chosen before is chosen again.
  const fs::path next = prefix.Dir() / "tavro-next-x64.msi";
  std::string out;
  ASSERT_EQ(testing::RunProcess(
                {TAVRO_CMAKE, "-DVERSION=" + std::string(TAVRO_NEXT_VERSION),
                 "-DBIN_DIR=" + std::string(TAVRO_WINDOWS_BIN),
                 "-DSOURCE_DIR=" + std::string(TAVRO_SOURCE_DIR), "-DOUTPUT=" + next.string(),
                 "-DWIXL=" TAVRO_WIXL, "-DMSIBUILD=" TAVRO_MSIBUILD, "-P", TAVRO_BUILD_MSI},
                prefix.Dir().path(), &out, &out)
                .status,
            0)
      << out;
  const std::uint16_t editedPort = testing::FreePort();
  const std::string edited = Configuration(editedPort, scanner.Port());
  std::ofstream(prefix.ProgramData() / "conf.json", std::ios::binary) << edited;
  auto upgraded = prefix.Run({"msiexec", "/i", testing::WindowsPath(next), "/qn"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(ReadFile(prefix.ProgramData() / "conf.json"), edited);
  EXPECT_THAT(prefix.Control({"status", "Barcode scanner extencion"}), StartsWith("state=RUNNING"));
  ASSERT_TRUE(testing::WaitForPort(editedPort, 10s));
  EXPECT_EQ(Readers(editedPort), testing::Json200(R"([{"name":"scanner","card":true}])"));
  const auto products = prefix.Run(
      {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
  EXPECT_THAT(products.out,
              HasSubstr("DisplayVersion    REG_SZ    " + std::string(TAVRO_NEXT_VERSION) + "\n"));
  EXPECT_THAT(products.out, Not(HasSubstr("DisplayVersion    REG_SZ    " + kVersion + "\n")));

  // Uninstalling removes the services, their event sources and the
  // programs, and keeps the configuration.
  auto removed = prefix.Run({"msiexec", "/x", testing::WindowsPath(next), "/qn"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const Service& s : kServices) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(prefix.Control({"status", s.name}), "error 1060: OpenServiceW " + s.name);
    const auto source =
        prefix.Run({"reg", "query",
                    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + s.name});
    EXPECT_NE(source.status, 0) << source.out;
  }
  std::string left;
  for (std::error_code ec;
       const auto& entry : fs::recursive_directory_iterator(prefix.ProgramFiles(), ec)) {
    left += entry.path().filename().string() + " ";
  }
  EXPECT_FALSE(fs::exists(prefix.ProgramFiles())) << "left: " << left;
  for (const fs::path& menu : prefix.StartMenus()) {
    EXPECT_FALSE(fs::exists(menu)) << menu;
  }
  EXPECT_EQ(ReadFile(prefix.ProgramData() / "conf.json"), edited);
  EXPECT_EQ(testing::HttpConnection::TryConnect(editedPort), nullptr);
}

}  // namespace
}  // namespace tavro

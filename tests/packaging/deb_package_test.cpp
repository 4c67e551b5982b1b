// The Debian package as clinic IT gets it: made by cpack from this build,
// read back with dpkg-deb, and unpacked with dpkg -x, where its scanner
// program runs on the package's own configuration, edited as the README
// says (a port, the scanner's device), against the scanner simulator.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/scanner_sim.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;

const std::vector<std::string> kPrograms = {"scanner_console",     "card_reader_console",
                                            "mix_console",         "scanner_service",
                                            "card_reader_service", "mix_service"};
const std::vector<std::string> kUnits = {"tavro-card-reader.service", "tavro-scanner.service",
                                         "tavro-mix.service"};

// Runs a program found on PATH (or given by its path) to its end and
// returns its standard output; a failure names the command and shows its
// standard error.
std::string RunTool(const std::vector<std::string>& argv) {
  std::vector<std::string> command = argv;
  if (command[0].find('/') == std::string::npos) {
    command[0] = testing::FindProgram(command[0]);
    if (command[0].empty()) {
      ADD_FAILURE() << argv[0] << " is not on PATH";
      return {};
    }
  }
  std::string out;
  std::string err;
  const auto exit = testing::RunProcess(command, fs::current_path(), &out, &err);
  if (exit.status != 0) {
    std::string line;
    for (const std::string& arg : argv) {
      line += arg + " ";
    }
    ADD_FAILURE() << line << "ended with status " << exit.status << " (signal " << exit.signal
                  << "):\n"
                  << err << out;
  }
  return out;
}

// A control file's fields, "Name: value" with continuation lines that start
// with a blank, as `dpkg-deb -f` prints them.
std::map<std::string, std::string> ParseControlFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(" ") && !last.empty()) {
      fields[last] += "\n" + line;
    } else if (const auto colon = line.find(": "); colon != std::string::npos) {
      last = line.substr(0, colon);
      fields[last] = line.substr(colon + 2);
    }
  }
  return fields;
}

struct Entry {
  std::string mode;   // as ls shows it, e.g. "-rw-r--r--"
  std::string owner;  // "user/group"
};

// The package's data as `dpkg-deb -c` lists it: path ("./usr/bin/...") to entry.
std::map<std::string, Entry> Contents(const std::string& package) {
  std::map<std::string, Entry> entries;
  std::istringstream lines(RunTool({"dpkg-deb", "-c", package}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Entry entry;
    std::string size;
    std::string date;
    std::string time;
    std::string path;
    words >> entry.mode >> entry.owner >> size >> date >> time >> path;
    entries[path] = entry;
  }
  return entries;
}

// An answer on `path` that starts with `statusLine`, polled for until
// `timeout`; empty if none came.
std::string WaitForAnswer(std::uint16_t port, const std::string& path,
                          const std::string& statusLine, std::chrono::milliseconds timeout) {
  std::string answer;
  const bool seen = testing::PollUntil(
      [&] {
        answer = testing::GetAnswer(port, path);
        return answer.starts_with(statusLine);
      },
      timeout);
  return seen ? answer : std::string();
}

class DebPackageTest : public ::testing::Test {
 protected:
  // The cases share one package: cpack installs, strips and compresses the
  // whole build, which takes a while.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TempDir>();
    testing::Process cpack(
        {TAVRO_CPACK, "--config", TAVRO_CPACK_CONFIG, "-B", folder_->path().string()},
        folder_->path());
    const auto exit = cpack.Wait(std::chrono::minutes(10));
    cpackOutput_ = "cpack ended with status " + std::to_string(exit.status) + ":\n" +
                   cpack.Stdout() + cpack.Stderr();
    for (const auto& file : fs::directory_iterator(folder_->path())) {
      if (exit.status == 0 && file.path().extension() == ".deb") {
        package_ = file.path().string();
      }
    }
  }

  static void TearDownTestSuite() { folder_.reset(); }

  void SetUp() override { ASSERT_FALSE(package_.empty()) << cpackOutput_; }

  static inline std::unique_ptr<testing::TempDir> folder_;
  static inline std::string package_;
  static inline std::string cpackOutput_;
};

TEST_F(DebPackageTest, ControlFieldsDescribeThePackageAndWhatItNeeds) {
  const auto fields = ParseControlFields(RunTool({"dpkg-deb", "-f", package_}));
  std::string architecture = RunTool({"dpkg", "--print-architecture"});
  architecture = architecture.substr(0, architecture.find('\n'));
  const std::vector<std::pair<std::string, Matcher<std::string>>> expected = {
      {"Package", Eq("tavro")},
      {"Version", Eq(TAVRO_VERSION)},
      {"Architecture", Eq(architecture)},
      {"Maintainer", MatchesRegex("[^<>]+ <[^ <>@]+@[^ <>@]+>")},
      {"Section", Eq("misc")},
      {"Priority", Eq("optional")},
      // What dpkg-shlibdeps found the programs to link, and the PC/SC
      // library that the card programs load by name when they start.
      {"Depends", ContainsRegex("(^|, )libc6 \\(>= [0-9.]+\\)(,|$)")},
      {"Depends", ContainsRegex("(^|, )libpcsclite1(,|$)")},
      {"Recommends", Eq("pcscd")},
      {"Installed-Size", MatchesRegex("[0-9]+")},
  };
  for (const auto& [name, matcher] : expected) {
    const auto field = fields.find(name);
    if (field == fields.end()) {
      ADD_FAILURE() << "no field " << name;
    } else {
      EXPECT_THAT(field->second, matcher) << name;
    }
  }
  // A synopsis of at most 80 characters, then a long description.
  const std::string description = fields.contains("Description") ? fields.at("Description") : "";
  const auto newline = description.find('\n');
  EXPECT_LE(description.substr(0, newline).size(), 80u) << description;
  EXPECT_NE(newline, std::string::npos) << "no long description";
}

TEST_F(DebPackageTest, ContentsAreTheInstallationUnderUsrAndEtc) {
  const std::string program = "-rwxr-xr-x";
  const std::string data = "-rw-r--r--";
  std::map<std::string, std::string> expected = {
      {"./etc/tavro/conf.json", data},
      {"./usr/lib/sysusers.d/tavro.conf", data},
      {"./usr/share/doc/tavro/README.md", data},
      {"./usr/share/doc/tavro/conf.json", data},
  };
  for (const std::string& name : kPrograms) {
    expected["./usr/bin/" + name] = program;
  }
  for (const std::string& unit : kUnits) {
    expected["./usr/lib/systemd/system/" + unit] = data;
  }
  std::map<std::string, std::string> files;
  for (const auto& [path, entry] : Contents(package_)) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    if (entry.mode.starts_with('-')) {
      files[path] = entry.mode;
    } else {
      EXPECT_EQ(entry.mode, "drwxr-xr-x") << path;
    }
  }
  EXPECT_EQ(files, expected);
}

TEST_F(DebPackageTest, ConffilesAndMaintainerScriptsFitTheContents) {
  const testing::TempDir control;
  RunTool({"dpkg-deb", "-e", package_, (control / "DEBIAN").string()});
  const auto contents = Contents(package_);

  // Every file under /etc is a conffile, so an upgrade keeps what the admin
  // edited, and every conffile is in the package.
  std::set<std::string> conffiles;
  std::istringstream lines(testing::ReadFile(control / "DEBIAN" / "conffiles"));
  for (std::string line; std::getline(lines, line);) {
    conffiles.insert(line);
    EXPECT_TRUE(contents.contains("." + line)) << line << " is a conffile but not in the package";
  }
  EXPECT_FALSE(conffiles.empty());
  for (const auto& [path, entry] : contents) {
    if (path.starts_with("./etc/") && entry.mode.starts_with('-')) {
      EXPECT_TRUE(conffiles.contains(path.substr(1))) << path << " is not a conffile";
    }
  }

  // The scripts parse, and name every unit the package ships: postinst
  // restarts a running one after an upgrade, prerm stops it on removal,
  // postrm drops its enabling link on purge.
  for (const std::string script : {"postinst", "prerm", "postrm"}) {
    const fs::path file = control / "DEBIAN" / script;
    ASSERT_TRUE(fs::exists(file)) << script;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << script;
    RunTool({"sh", "-n", file.string()});
    const std::string text = testing::ReadFile(file);
    for (const std::string& unit : kUnits) {
      EXPECT_THAT(text, HasSubstr(unit)) << script;
    }
  }
}

TEST_F(DebPackageTest, UnpackedScannerProgramServesAScanWithTheShippedConfiguration) {
  const testing::TempDir root;
  RunTool({"dpkg", "-x", package_, root.path().string()});

  // Each unit starts a program of the package on the package's configuration.
  const std::regex execStart(R"(\nExecStart=(/usr/bin/[a-z_]+_service) -confFilePath (\S+)\n)");
  for (const std::string& unit : kUnits) {
    const std::string text = testing::ReadFile(root / ("usr/lib/systemd/system/" + unit));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, execStart)) << unit << ":\n" << text;
    EXPECT_TRUE(fs::exists(root.path() / match[1].str().substr(1))) << unit << ": " << match[1];
    EXPECT_EQ(match[2], "/etc/tavro/conf.json") << unit;
  }
  // Stripped, the programs still run: each answers -h with its usage.
  for (const std::string& name : kPrograms) {
    std::string err;
    const auto exit = testing::RunProcess({(root / ("usr/bin/" + name)).string(), "-h"},
                                          root.path(), nullptr, &err);
    EXPECT_EQ(exit.status, 2) << name;
    EXPECT_THAT(err, HasSubstr("confFilePath")) << name;
  }

  const testing::TempDir work;
  testing::ScannerSim sim(TAVRO_SCANNER_SIM_PATH, work.path());
  ASSERT_TRUE(sim.Ready()) << sim.Ready().error().message;

  const fs::path conf = root / "etc/tavro/conf.json";
  std::string text = testing::ReadFile(conf);
  const std::uint16_t port = testing::FreePort();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("server_port": 5000)", R"("server_port": )" + std::to_string(port)},
           {"/dev/ttyACM0", (work / "scanner.tty").string()}}) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "the shipped conf.json has no " << from << ":\n" << text;
    text.replace(at, from.size(), to);
  }
  testing::WriteFile(conf, text);

  testing::Process console(
      {(root / "usr/bin/scanner_console").string(), "-confFilePath", conf.string()}, work.path());
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << console.Stderr();
  ASSERT_FALSE(WaitForAnswer(port, "/readers", "HTTP/1.1 200", 5s).empty()) << console.Stderr();
  // Scans within 1.5 s of the start are taken for repeats and dropped.
  std::string answer;
  const auto served = sim.ScanUntil("enp 1234567890123456", [&] {
    answer = testing::GetAnswer(port, "/data");
    return answer.starts_with("HTTP/1.1 200");
  });
  ASSERT_TRUE(served) << served.error().message << console.Stderr();
  EXPECT_THAT(answer, HasSubstr(R"("device":"BARCODE_SCANNER")")) << console.Stderr();
  EXPECT_THAT(answer, HasSubstr(R"("policyType":"ENP","policyNumber":"1234567890123456")"));
}

}  // namespace
}  // namespace tavro

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows_service/wrapper.hpp"

namespace tavro::windows_service::wrapper {
namespace {

using enum TokenGroup;

TEST(ServiceRunTest, DecidesByTheParentAndThenByTheTokensGroups) {
  struct Case {
    std::vector<TokenGroup> groups;
    std::string parent;
    bool service;
  };
  const std::vector<TokenGroup> user = {Other, Interactive, Other};
  const std::vector<TokenGroup> service = {Other, Service, Other};
  const std::vector<TokenGroup> neither = {Other, Other};
  const Case cases[] = {
      // The token alone, with a parent that is not the manager.
      {user, "explorer.exe", false},
      {service, "explorer.exe", true},
      {{Service, Interactive}, "cmd.exe", true},
      {{Interactive, Service}, "cmd.exe", false},
      // Neither group (a remote shell, a scheduled task): a user's run.
      {neither, "sshd.exe", false},
      {{}, "", false},
      // Started by the service manager, whatever the token says (Wine gives
      // every token INTERACTIVE).
      {user, "services.exe", true},
      {neither, "SERVICES.EXE", true},
      {user, "C:\\Windows\\System32\\services.exe", true},
      {user, "C:/windows/system32/Services.exe", true},
      // No parent, or one whose name merely resembles the manager's.
      {user, "", false},
      {user, "services.exe.bak", false},
      {user, "myservices.exe", false},
      {user, "services", false},
      {user, "C:\\services.exe\\cmd.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " with " + std::to_string(c.groups.size()) + " groups");
    EXPECT_EQ(ServiceRun(c.groups, c.parent), c.service);
  }
}

}  // namespace
}  // namespace tavro::windows_service::wrapper

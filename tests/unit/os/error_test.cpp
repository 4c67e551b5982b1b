#include "os/error.hpp"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

namespace tavro::os {
namespace {

TEST(OsErrorTest, ErrorsNameTheCallThenTheSystemsReason) {
  struct Case {
    const char* name;
    std::function<model::Error()> make;
    std::string message;
  };
  const Case cases[] = {
      {"a reason as text", [] { return CallError("open /x", "in use by another program"); },
       "open /x: in use by another program"},
      {"a code", [] { return CallError("open /x", ENOENT); }, "open /x: No such file or directory"},
      {"the last error",
       [] {
         errno = EACCES;
         return LastError("open /x");
       },
       "open /x: Permission denied"},
      {"errno set by the library",
       [] {
         errno = EISDIR;
         return ErrnoError("read /x", EIO);
       },
       "read /x: Is a directory"},
      {"errno left 0: the fallback",
       [] {
         errno = 0;
         return ErrnoError("read /x", EIO);
       },
       "read /x: Input/output error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.make().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tavro::os

#include "os/fd_posix.hpp"

#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavro::os {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe whose ends the test owns; failing to make one ends the test.
Pipe NewPipe() {
  auto pipe = MakePipe(0);
  EXPECT_TRUE(pipe.has_value()) << pipe.error().message;
  return pipe ? std::move(*pipe) : Pipe{};
}

// The message of a failure, or a text that no expected message matches.
template <typename T>
std::string Failure(const model::Result<T>& result) {
  return result ? "(succeeded)" : result.error().message;
}

// Takes the lowest free descriptor number, which is `fd` if `fd` was closed:
// a second close of `fd` would then close this one.
UniqueFd Reuse(int fd, const UniqueFd& any) {
  UniqueFd taken(::dup(any.get()));
  EXPECT_EQ(taken.get(), fd) << "descriptor " << fd << " was not free";
  return taken;
}

TEST(UniqueFdTest, ClosesWhatItHoldsWhenItGoesOrIsReset) {
  Pipe pipe = NewPipe();
  const int read = pipe.read.get();
  const int write = pipe.write.get();
  {
    const UniqueFd owner(std::move(pipe.read));
    EXPECT_TRUE(IsOpen(read));
  }
  EXPECT_FALSE(IsOpen(read));

  pipe.write.reset(pipe.write.get());  // taking what it holds again closes nothing
  EXPECT_TRUE(IsOpen(write));
  pipe.write.reset();
  EXPECT_FALSE(IsOpen(write));
  EXPECT_FALSE(pipe.write);
}

TEST(UniqueFdTest, MovesHandOverTheDescriptorAndCloseItOnce) {
  Pipe pipe = NewPipe();
  const int read = pipe.read.get();
  const int write = pipe.write.get();

  // Construction: the source is left empty and closes nothing.
  std::optional<UniqueFd> source(std::move(pipe.read));
  std::optional<UniqueFd> target(std::move(*source));
  EXPECT_EQ(source->get(), -1);
  EXPECT_EQ(target->get(), read);
  target.reset();
  EXPECT_FALSE(IsOpen(read));
  const UniqueFd reusedRead = Reuse(read, pipe.write);
  source.reset();
  EXPECT_TRUE(IsOpen(read)) << "the moved-from owner closed it again";

  // Assignment: what the target held is closed, what it takes stays open.
  UniqueFd assigned(std::move(pipe.write));
  source.emplace(::dup(assigned.get()));
  const int taken = source->get();
  assigned = std::move(*source);
  EXPECT_FALSE(IsOpen(write));
  EXPECT_EQ(assigned.get(), taken);
  EXPECT_TRUE(IsOpen(taken));
  source.reset();
  EXPECT_TRUE(IsOpen(taken)) << "the moved-from owner closed it";

  // Onto itself: nothing is closed.
  UniqueFd& alias = assigned;
  assigned = std::move(alias);
  EXPECT_EQ(assigned.get(), taken);
  EXPECT_TRUE(IsOpen(taken));
}

TEST(UniqueFdTest, ReleaseGivesUpTheDescriptorWithoutClosingIt) {
  Pipe pipe = NewPipe();
  const int read = pipe.read.get();
  const int released = pipe.read.release();
  EXPECT_EQ(released, read);
  EXPECT_FALSE(pipe.read);
  { const UniqueFd empty(std::move(pipe.read)); }
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

TEST(UniqueFdTest, OpenAndMakePipeCloseOnExecAndNameTheCallWhenTheyFail) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "file").string();
  auto opened = Open(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto pipe = MakePipe(O_NONBLOCK);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message;
  for (const int fd : {opened->get(), pipe->read.get(), pipe->write.get()}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_NE(::fcntl(pipe->read.get(), F_GETFL) & O_NONBLOCK, 0);

  struct Case {
    const char* name;
    std::string failure;
    std::string message;
  };
  const Case cases[] = {
      {"a missing file", Failure(Open(file + "-missing", O_RDONLY)),
       "open " + file + "-missing: No such file or directory"},
      {"a file where a folder should be", Failure(Open(file + "/below", O_RDONLY)),
       "open " + file + "/below: Not a directory"},
      {"a pipe with flags it does not know", Failure(MakePipe(O_RDWR)), "pipe2: Invalid argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tavro::os

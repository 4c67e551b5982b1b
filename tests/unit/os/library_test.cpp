#include "os/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::os {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LoadedLibraryTest, FindsFunctionsThatWork) {
  auto libm = LoadedLibrary::Open("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error().message;
  EXPECT_EQ(libm->Name(), "libm.so.6");
  auto cosine = libm->Symbol("cos");
  ASSERT_TRUE(cosine.has_value()) << cosine.error().message;
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);

  // A moved library keeps its handle; the one it replaces is unloaded.
  auto libc = LoadedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().message;
  *libm = std::move(*libc);
  EXPECT_EQ(libm->Name(), "libc.so.6");
  auto length = libm->Symbol("strlen");
  ASSERT_TRUE(length.has_value()) << length.error().message;
  EXPECT_EQ(reinterpret_cast<std::size_t (*)(const char*)>(*length)("four"), 4u);
  const LoadedLibrary moved(std::move(*libm));
  EXPECT_TRUE(moved.Symbol("strlen").has_value());
}

TEST(LoadedLibraryTest, FailuresNameTheCallAndWhatWasMissing) {
  auto missing = LoadedLibrary::Open("libtavro-no-such.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, StartsWith("dlopen libtavro-no-such.so.1: "));
  EXPECT_THAT(missing.error().message, HasSubstr("cannot open shared object file"));

  auto libm = LoadedLibrary::Open("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error().message;
  auto symbol = libm->Symbol("tavro_no_such_symbol");
  ASSERT_FALSE(symbol.has_value());
  EXPECT_THAT(symbol.error().message, StartsWith("dlsym tavro_no_such_symbol in libm.so.6: "));
  EXPECT_THAT(symbol.error().message, HasSubstr("undefined symbol: tavro_no_such_symbol"));
}

}  // namespace
}  // namespace tavro::os

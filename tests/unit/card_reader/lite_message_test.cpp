// The messages the Windows build falls back on must be pcsc-lite's own,
// checked here against the library itself.
#include <PCSC/pcsclite.h>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "card_reader/pcsc.hpp"

namespace tavro::card_reader::pcsc {
namespace {

TEST(LiteMessageTest, EveryStatusPcscLiteNamesHasItsMessageAndNoOther) {
  // The PC/SC status codes: failures and warnings of the smart card facility.
  int known = 0;
  for (std::uint32_t status = 0x80100000; status <= 0x801000FF; ++status) {
    SCOPED_TRACE(testing::Message() << std::hex << status);
    const std::string lite = pcsc_stringify_error(static_cast<LONG>(status));
    if (lite.starts_with("Unknown error: ")) {
      EXPECT_EQ(LiteMessage(status), "");
    } else {
      EXPECT_EQ(LiteMessage(status), lite);
      ++known;
    }
  }
  // The library knows the usual statuses, or the loop above checked nothing.
  EXPECT_GT(known, 20);
  EXPECT_EQ(LiteMessage(0), "");
  EXPECT_EQ(LiteMessage(0x8010002F), "");
}

}  // namespace
}  // namespace tavro::card_reader::pcsc

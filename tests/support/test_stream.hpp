#pragma once

#include <string_view>

#include <boost/beast/_experimental/test/stream.hpp>

#include "webserver/stream_transport.hpp"

// The web server's sessions over Beast's in-memory stream: what a
// connection taken over from such a session does when it is ended.
namespace tavro::webserver {

template <>
struct StreamEnd<boost::beast::test::stream> {
  static void Shutdown(boost::beast::test::stream& stream) { stream.close(); }
  static void Close(boost::beast::test::stream& stream) { stream.close(); }
  // The in-memory stream cannot tell; the push then finds out by writing.
  static bool PeerClosed(boost::beast::test::stream&) { return false; }
};

}  // namespace tavro::webserver

namespace tavro::testing {

// The Date of every answer of a session under test.
inline constexpr std::string_view kSessionDate = "Tue, 15 Dec 2026 15:00:00 GMT";
inline std::string_view SessionDate() {
  return kSessionDate;
}

}  // namespace tavro::testing

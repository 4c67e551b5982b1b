#pragma once

#include <boost/beast/_experimental/test/stream.hpp>

#include "webserver/transport.hpp"

// The web server's sessions over Beast's in-memory stream: what a
// connection taken over from such a session does when it is ended.
namespace tavro::webserver {

template <>
struct StreamEnd<boost::beast::test::stream> {
  static void Shutdown(boost::beast::test::stream& stream) { stream.close(); }
  static void Close(boost::beast::test::stream& stream) { stream.close(); }
};

}  // namespace tavro::webserver

#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tavro::webserver {

// Decides once per connection, on its own thread and before anything is read
// from it, whether it is served: nothing to serve it, or why it is refused
// (for the log: no names, nothing of a record). The per-session mode's rule,
// made by the programs (the web server knows no socket tables).
using Admission = std::function<std::optional<std::string>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>;

}  // namespace tavro::webserver

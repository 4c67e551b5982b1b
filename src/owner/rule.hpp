#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "model/error.hpp"
#include "owner/owner.hpp"

namespace tavro::owner {

// A connection's ends as the socket gives them.
Endpoint FromAsio(const boost::asio::ip::tcp::endpoint& endpoint);

// The per-session mode's rule for the web server: nothing when the
// connection's other end is this program's user's, else why it is refused.
using Rule = std::function<std::optional<std::string>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>;

// The rule over `table`.
Rule MakeRule(SocketTable table);

// The rule over the running system's table (SystemTable).
model::Result<Rule> SessionRule();

}  // namespace tavro::owner

#pragma once

#include "api/change_feed.hpp"
#include "api/handler.hpp"

namespace tavro::main {

// What a program serves: its device's handler, and the feed of the device's
// changes that the WebSocket front subscribes to.
struct Device {
  api::Handler& handler;
  api::ChangeFeed& changes;
};

}  // namespace tavro::main

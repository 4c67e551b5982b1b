#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/origin.hpp"

// The opening handshake: the checks that decide a refusal, the refusal's
// answer, and the exact acceptance.
namespace tavro::websocket {

// Whether any comma-separated token of any line of the header equals `value`,
// without regard to ASCII case.
bool HeaderHasToken(const http::Request& request, std::string_view name, std::string_view value);

// The checks in their order: the status of the first that fails, or 0 when
// the request may be upgraded.
unsigned CheckHandshake(const http::Request& request, const http::OriginRule& origins);

// A refused handshake: its status, the version we speak, and the two-line
// plain-text body.
void Refuse(http::Response& response, unsigned status);

// The acceptance, exactly: the status line, the three upgrade headers with
// the accept value of the request's key, and the empty line.
std::string Acceptance(std::string_view key);

}  // namespace tavro::websocket

#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <openssl/types.h>

#include "check/check.hpp"
#include "model/error.hpp"

namespace tavro::check {

// The certificates this computer trusts, as the chain check asks for them.
struct TlsTrust {
  // Adds the trusted roots to `store`.
  std::function<model::Status(X509_STORE* store)> addRoots;
  // Where they come from, for the report ("this computer's store").
  std::string name;
  // How to make this computer trust a root, one sentence.
  std::string howToTrust;
  // Which browsers keep a store of their own, one clause.
  std::string ownStores;
};

// The system's store: OpenSSL's default paths on Linux, the ROOT store on Windows.
TlsTrust RealTlsTrust();

// When "use_ssl" is set, the certificate and key as the web server reads
// them: whether they load and match ("web_front.tls.files"), whether the
// certificate names the addresses a page uses ("web_front.tls.names"),
// whether it is valid at `now` and for how long ("web_front.tls.validity"),
// and whether its chain reaches a root `trust` holds ("web_front.tls.chain").
// Without "use_ssl", one line ("web_front.tls") that pages use plain HTTP.
Results CheckTls(const model::config::Config* config, const Program& program,
                 std::chrono::system_clock::time_point now, const TlsTrust& trust);

// Below this many days left the validity check warns.
inline constexpr int kCertificateWarningDays = 30;

}  // namespace tavro::check

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "check/tls_check.hpp"

namespace tavro::check {

TlsTrust RealTlsTrust() {
  return {
      .addRoots = [](X509_STORE* store) -> model::Status {
        // The distribution's bundle and folder (or SSL_CERT_FILE / SSL_CERT_DIR).
        if (X509_STORE_set_default_paths(store) != 1) {
          const unsigned long code = ERR_get_error();
          ERR_clear_error();
          std::string reason(256, '\0');
          ERR_error_string_n(code, reason.data(), reason.size());
          reason.resize(reason.find('\0'));
          return model::Fail("X509_STORE_set_default_paths: " + reason);
        }
        return {};
      },
      .name = "this computer's store",
      .howToTrust =
          "copy it as PEM to /usr/local/share/ca-certificates/NAME.crt and run "
          "update-ca-certificates.",
      // They read NSS databases of their own, not the system's bundle.
      .ownStores = "Firefox, Chrome and Chromium keep stores of their own",
  };
}

}  // namespace tavro::check

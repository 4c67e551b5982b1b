#include <windows.h>

#include <memory>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "check/tls_check.hpp"
#include "os/error.hpp"

namespace tavro::check {
namespace {

struct CloseStore {
  void operator()(void* store) const noexcept {
    ::CertCloseStore(static_cast<HCERTSTORE>(store), 0);
  }
};
using SystemStore = std::unique_ptr<void, CloseStore>;

struct FreeCertificate {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

}  // namespace

TlsTrust RealTlsTrust() {
  return {
      // OpenSSL's default paths mean nothing on Windows: the roots are the
      // system's ROOT store, which browsers other than Firefox use too.
      .addRoots = [](X509_STORE* store) -> model::Status {
        SystemStore roots(::CertOpenSystemStoreW(0, L"ROOT"));
        if (!roots) {
          return std::unexpected(os::LastError("CertOpenSystemStore ROOT"));
        }
        // Each call frees the context it is given; the last returns none.
        for (PCCERT_CONTEXT entry = ::CertEnumCertificatesInStore(roots.get(), nullptr);
             entry != nullptr; entry = ::CertEnumCertificatesInStore(roots.get(), entry)) {
          const unsigned char* der = entry->pbCertEncoded;
          std::unique_ptr<X509, FreeCertificate> certificate(
              d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded)));
          // One the store holds already, or one OpenSSL cannot read, is passed over.
          if (certificate) {
            X509_STORE_add_cert(store, certificate.get());
          }
        }
        ERR_clear_error();
        return {};
      },
      .name = "this computer's store",
      .howToTrust =
          "as an administrator, add it to Trusted Root Certification Authorities of "
          "the local computer (certutil -addstore Root FILE.crt, or certlm.msc).",
      .ownStores =
          "Firefox keeps a store of its own unless its security.enterprise_roots.enabled "
          "is true",
  };
}

}  // namespace tavro::check

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace tavro::testing {

// What a test certificate is like.
struct CertificateOptions {
  std::string commonName = "localhost";
  // subjectAltName entries ("DNS:localhost", "IP:127.0.0.1"); none: no such extension.
  std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  std::chrono::system_clock::time_point validFrom =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point validUntil =
      std::chrono::system_clock::now() + std::chrono::days(365);
  bool authority = false;  // a certificate authority, which signs others
};

// How a locked key is written: PKCS #8 (-----BEGIN ENCRYPTED PRIVATE KEY-----)
// or OpenSSL's older form (-----BEGIN EC PRIVATE KEY----- with a
// "Proc-Type: 4,ENCRYPTED" header), which OpenSSL reads by another way.
enum class KeyForm { Pkcs8, Traditional };

// A key (EC P-256, quick to make) and a certificate for it, made with
// OpenSSL's API: self-signed, or signed by another test certificate.
class TestCertificate {
 public:
  explicit TestCertificate(const CertificateOptions& options,
                           const TestCertificate* issuer = nullptr);
  ~TestCertificate();
  TestCertificate(TestCertificate&&) noexcept;
  TestCertificate& operator=(TestCertificate&&) noexcept;

  std::string CertificatePem() const;
  std::string KeyPem() const;
  // The key locked with the pass phrase "secret".
  std::string EncryptedKeyPem(KeyForm form = KeyForm::Pkcs8) const;
  X509* Certificate() const { return certificate_.get(); }

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  struct FreeCertificate {
    void operator()(X509* certificate) const noexcept;
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key_;
  std::unique_ptr<X509, FreeCertificate> certificate_;
};

}  // namespace tavro::testing

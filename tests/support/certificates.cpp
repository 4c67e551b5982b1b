#include "support/certificates.hpp"

#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavro::testing {
namespace {

struct FreeBio {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct FreeExtension {
  void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
};

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("making a test certificate: ") + what);
  }
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, FreeExtension> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, value.c_str());
}

template <typename Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  require(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void TestCertificate::FreeKey::operator()(EVP_PKEY* key) const noexcept {
  EVP_PKEY_free(key);
}
void TestCertificate::FreeCertificate::operator()(X509* certificate) const noexcept {
  X509_free(certificate);
}

TestCertificate::TestCertificate(const CertificateOptions& options, const TestCertificate* issuer)
    : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
  require(key_ && certificate_, "key");
  X509* x = certificate_.get();
  static long serial = 1;
  require(X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1,
          "serial");
  require(ASN1_TIME_set(X509_getm_notBefore(x),
                        std::chrono::system_clock::to_time_t(options.validFrom)) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(x),
                            std::chrono::system_clock::to_time_t(options.validUntil)) != nullptr,
          "dates");
  X509_NAME* name = X509_get_subject_name(x);
  require(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_ASC,
              reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0) == 1,
          "name");
  X509* signer = issuer != nullptr ? issuer->certificate_.get() : x;
  require(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1 &&
              X509_set_pubkey(x, key_.get()) == 1,
          "issuer");
  addExtension(x, signer, NID_basic_constraints,
               options.authority ? "critical,CA:TRUE" : "CA:FALSE");
  if (options.authority) {
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (!options.names.empty()) {
    std::string names;
    for (const std::string& entry : options.names) {
      names += (names.empty() ? "" : ",") + entry;
    }
    addExtension(x, signer, NID_subject_alt_name, names);
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key_.get() : key_.get();
  require(X509_sign(x, signingKey, EVP_sha256()) > 0, "signature");
}

TestCertificate::~TestCertificate() = default;
TestCertificate::TestCertificate(TestCertificate&&) noexcept = default;
TestCertificate& TestCertificate::operator=(TestCertificate&&) noexcept = default;

std::string TestCertificate::CertificatePem() const {
  return pem([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate_.get()); });
}

std::string TestCertificate::KeyPem() const {
  return pem([this](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string TestCertificate::EncryptedKeyPem(KeyForm form) const {
  return pem([this, form](BIO* bio) {
    static unsigned char secret[] = "secret";
    if (form == KeyForm::Traditional) {
      return PEM_write_bio_PrivateKey_traditional(bio, key_.get(), EVP_aes_128_cbc(), secret, 6,
                                                  nullptr, nullptr);
    }
    return PEM_write_bio_PKCS8PrivateKey(bio, key_.get(), EVP_aes_128_cbc(),
                                         reinterpret_cast<char*>(secret), 6, nullptr, nullptr);
  });
}

}  // namespace tavro::testing

#include "check/tls_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "support/certificates.hpp"
#include "support/temp_dir.hpp"
#include "unit/check/status_printer.hpp"

namespace tavro::check {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::CertificateOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestCertificate;

const system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 15} + 12h;

CertificateOptions Leaf(std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1",
                                                          "IP:::1"}) {
  CertificateOptions options;
  options.names = std::move(names);
  options.validFrom = kNow - std::chrono::days(1);
  options.validUntil = kNow + std::chrono::days(365);
  return options;
}

CertificateOptions Valid(system_clock::time_point from, system_clock::time_point until) {
  CertificateOptions options = Leaf();
  options.validFrom = from;
  options.validUntil = until;
  return options;
}

CertificateOptions Authority(std::string name) {
  CertificateOptions options;
  options.commonName = std::move(name);
  options.names = {};
  options.validFrom = kNow - std::chrono::days(3650);
  options.validUntil = kNow + std::chrono::days(3650);
  options.authority = true;
  return options;
}

// A root that the fake store trusts, an intermediate it signed, and
// certificates those signed.
class TlsCheckTest : public ::testing::Test {
 protected:
  const TestCertificate root_{Authority("Test Root")};
  const TestCertificate intermediate_{Authority("Test Intermediate"), &root_};
  const TestCertificate good_{Leaf(), &intermediate_};
  testing::TempDir dir_;

  TlsTrust Trust() {
    return {.addRoots = [this](X509_STORE* store) -> model::Status {
              if (X509_STORE_add_cert(store, root_.Certificate()) != 1) {
                return model::Fail("X509_STORE_add_cert failed");
              }
              return {};
            },
            .name = "the test store",
            .howToTrust = "add it to the test store.",
            .ownStores = "Test browsers keep stores of their own"};
  }

  model::config::Config Config(const std::string& listenAddress = "localhost") {
    model::config::Config config;
    config.Server.Port = 5000;
    config.Server.UseSSL = true;
    config.Server.ListenAddress = listenAddress;
    config.Server.CertFilePath = (dir_ / "cert.pem").string();
    config.Server.KeyFilePath = (dir_ / "key.pem").string();
    return config;
  }

  // The files as a case gives them; none: the file is not there.
  void Write(const std::optional<std::string>& certificate, const std::optional<std::string>& key) {
    std::filesystem::remove(dir_ / "cert.pem");
    std::filesystem::remove(dir_ / "key.pem");
    if (certificate) {
      testing::WriteFile(dir_ / "cert.pem", *certificate);
    }
    if (key) {
      testing::WriteFile(dir_ / "key.pem", *key);
    }
  }

  // The certificate with the intermediate after it, as a server's file has it.
  std::string WithChain(const TestCertificate& certificate) const {
    return certificate.CertificatePem() + intermediate_.CertificatePem();
  }
};

struct Expected {
  Status status;
  std::string detail;  // words it holds
  std::string fix;     // words it holds; empty: none at all
};

struct Case {
  std::string name;
  std::optional<std::string> certificate;
  std::optional<std::string> key;
  std::string listenAddress = "localhost";
  // For web_front.tls.files, .names, .validity and .chain in turn.
  std::array<Expected, 4> expected;
};

TEST_F(TlsCheckTest, ReportsOnTheFilesNamesDatesAndChain) {
  const Expected filesOk{Status::Ok, "load, and the key is the certificate's", ""};
  const Expected allNames{Status::Ok, "the certificate is for localhost, 127.0.0.1 and ::1", ""};
  const Expected valid{Status::Ok, "valid until 2031-01-15 12:00 UTC (365 days left)", ""};
  const Expected chained{Status::Ok,
                         "leads to the root CN=Test Root, which the test store trusts; Test "
                         "browsers keep stores of their own",
                         ""};
  const Expected skipped{Status::Skipped, "no certificate was read", ""};

  const TestCertificate expired{Valid(kNow - 400 * 24h, kNow - 24h), &intermediate_};
  const TestCertificate notYet{Valid(kNow + 24h, kNow + 400 * 24h), &intermediate_};
  const TestCertificate expiring{Valid(kNow - 24h, kNow + 10 * 24h + 1h), &intermediate_};
  const TestCertificate localhostOnly{Leaf({"DNS:localhost"}), &intermediate_};
  const TestCertificate elsewhere{Leaf({"DNS:mis.example", "IP:10.0.0.1"}), &intermediate_};
  const TestCertificate lan{Leaf({"IP:192.0.2.7"}), &intermediate_};
  const TestCertificate selfSigned{Leaf()};
  const TestCertificate stranger{Leaf()};

  const Case cases[] = {
      {"good, with its chain",
       WithChain(good_),
       good_.KeyPem(),
       "localhost",
       {filesOk, allNames, valid, chained}},
      {"good, but the intermediate left out",
       good_.CertificatePem(),
       good_.KeyPem(),
       "localhost",
       {filesOk,
        allNames,
        valid,
        {Status::Warn,
         "does not lead to a root the test store trusts: unable to get local issuer certificate "
         "(its chain ends at CN=localhost)",
         "Put the certificate of its issuer CN=Test Intermediate after it in \"cert_file_path\", "
         "and have browsers trust the root above: add it to the test store. Test browsers keep "
         "stores of their own: add it there too."}}},
      {"self-signed",
       selfSigned.CertificatePem(),
       selfSigned.KeyPem(),
       "localhost",
       {filesOk,
        allNames,
        valid,
        {Status::Warn, "self-signed certificate (its chain ends at CN=localhost, self-signed)",
         "unless they trust CN=localhost: add it to the test store."}}},
      {"expired",
       WithChain(expired),
       expired.KeyPem(),
       "localhost",
       {filesOk,
        allNames,
        {Status::Fail, "the certificate expired on 2030-01-14 12:00 UTC",
         "Now make a new certificate"},
        chained}},
      {"not valid yet",
       WithChain(notYet),
       notYet.KeyPem(),
       "localhost",
       {filesOk,
        allNames,
        {Status::Fail,
         "valid only from 2030-01-16 12:00 UTC, and this computer's clock says 2030-01-15 12:00 "
         "UTC",
         "Check this computer's date and time"},
        chained}},
      {"expiring in 10 days",
       WithChain(expiring),
       expiring.KeyPem(),
       "localhost",
       {filesOk,
        allNames,
        {Status::Warn, "expires on 2030-01-25 13:00 UTC, in 10 days", "Before then, make a new"},
        chained}},
      {"localhost only",
       WithChain(localhostOnly),
       localhostOnly.KeyPem(),
       "localhost",
       {filesOk,
        {Status::Warn,
         "is for localhost, not for 127.0.0.1 and ::1: a page that calls https://127.0.0.1:5000/ "
         "or https://[::1]:5000/ gets a certificate error",
         "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\"), or have pages call "
         "https://localhost:5000/ only."},
        valid,
        chained}},
      {"for other names only",
       WithChain(elsewhere),
       elsewhere.KeyPem(),
       "localhost",
       {filesOk,
        {Status::Fail,
         "is for none of localhost, 127.0.0.1 or ::1 (it is for mis.example and 10.0.0.1)",
         "Make the certificate for localhost, 127.0.0.1 and ::1"},
        valid,
        chained}},
      {"other names, but every interface served",
       WithChain(elsewhere),
       elsewhere.KeyPem(),
       "0.0.0.0",
       {filesOk,
        {Status::Warn, "is for none of localhost", "Make the certificate for"},
        valid,
        chained}},
      {"the one address listened on",
       WithChain(lan),
       lan.KeyPem(),
       "192.0.2.7",
       {filesOk, {Status::Ok, "the certificate is for 192.0.2.7", ""}, valid, chained}},
      {"not for the one address listened on",
       WithChain(good_),
       good_.KeyPem(),
       "192.0.2.7",
       {filesOk,
        {Status::Fail, "is for none of 192.0.2.7 (it is for localhost, 127.0.0.1 and ::1)",
         "subjectAltName=IP:192.0.2.7"},
        valid,
        chained}},
      {"another certificate's key",
       WithChain(good_),
       stranger.KeyPem(),
       "localhost",
       {Expected{Status::Fail, "key.pem does not match the certificate in", "openssl pkey -pubout"},
        allNames, valid, chained}},
      {"a key with a pass phrase",
       WithChain(good_),
       good_.EncryptedKeyPem(),
       "localhost",
       {Expected{Status::Fail, "is locked with a pass phrase, which is not supported",
                 "key.pem -out key-plain.pem (it asks for the pass phrase once)"},
        allNames, valid, chained}},
      {"a key with a pass phrase, in the older PEM form",
       WithChain(good_),
       good_.EncryptedKeyPem(testing::KeyForm::Traditional),
       "localhost",
       {Expected{Status::Fail, "is locked with a pass phrase, which is not supported",
                 "key.pem -out key-plain.pem (it asks for the pass phrase once)"},
        allNames, valid, chained}},
      {"no key file",
       WithChain(good_),
       std::nullopt,
       "localhost",
       {Expected{Status::Fail, "key.pem: No such file or directory", "Set \"key_file_path\""},
        allNames, valid, chained}},
      {"the key in the certificate's place",
       good_.KeyPem(),
       good_.KeyPem(),
       "localhost",
       {Expected{Status::Fail, "tls: no certificate in", "-----BEGIN CERTIFICATE-----"}, skipped,
        skipped, skipped}},
      {"no certificate file",
       std::nullopt,
       good_.KeyPem(),
       "localhost",
       {Expected{Status::Fail, "cert.pem: No such file or directory", "Set \"cert_file_path\""},
        skipped, skipped, skipped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.certificate, c.key);
    const model::config::Config config = Config(c.listenAddress);
    const Results results =
        CheckTls(&config, {"scanner_service", true, false, true}, kNow, Trust());
    const std::array<std::string, 4> ids = {"web_front.tls.files", "web_front.tls.names",
                                            "web_front.tls.validity", "web_front.tls.chain"};
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(results[i].id, ids[i]);
      EXPECT_EQ(results[i].status, c.expected[i].status) << results[i].detail;
      EXPECT_THAT(results[i].detail, HasSubstr(c.expected[i].detail));
      if (c.expected[i].fix.empty()) {
        EXPECT_THAT(results[i].fix, IsEmpty());
      } else {
        EXPECT_THAT(results[i].fix, HasSubstr(c.expected[i].fix));
      }
    }
  }
}

TEST_F(TlsCheckTest, SaysWhoMustReadTheFiles) {
  Write(std::nullopt, good_.KeyPem());
  const model::config::Config config = Config();
  const Results service = CheckTls(&config, {"mix_service", true, true, true}, kNow, Trust());
  const Results console = CheckTls(&config, {"mix_console", false, true, true}, kNow, Trust());
  EXPECT_THAT(service.at(0).fix, HasSubstr("readable by the service's user"));
  EXPECT_THAT(console.at(0).fix, HasSubstr("readable by this user"));
}

TEST_F(TlsCheckTest, AStoreThatCannotBeReadSkipsTheChainOnly) {
  Write(WithChain(good_), good_.KeyPem());
  const model::config::Config config = Config();
  TlsTrust broken = Trust();
  broken.addRoots = [](X509_STORE*) -> model::Status {
    return model::Fail("CertOpenSystemStore ROOT: Access is denied");
  };
  const Results results = CheckTls(&config, {"scanner_console", false, false, true}, kNow, broken);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2].status, Status::Ok);
  EXPECT_EQ(results[3].status, Status::Skipped);
  EXPECT_THAT(results[3].detail, HasSubstr("CertOpenSystemStore ROOT: Access is denied"));
}

TEST_F(TlsCheckTest, PlainHttpOrNoConfigurationIsOneLine) {
  model::config::Config config = Config();
  config.Server.UseSSL = false;
  const Program program{"scanner_console", false, false, true};
  EXPECT_EQ(CheckTls(&config, program, kNow, Trust()),
            (Results{{"web_front.tls", Status::Ok,
                      "\"use_ssl\" is false: pages call the service over plain HTTP "
                      "(http://localhost:5000/), without a certificate",
                      ""}}));
  EXPECT_EQ(
      CheckTls(nullptr, program, kNow, Trust()),
      (Results{{"web_front.tls", Status::Skipped, "the configuration could not be read", ""}}));
}

}  // namespace
}  // namespace tavro::check

#include "check/tls_check.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "log/quote.hpp"
#include "webserver/listener.hpp"
#include "webserver/tls.hpp"

namespace tavro::check {
namespace {

// OpenSSL's objects, each freed by its own function.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};
struct FreeCertificateStack {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), FreeCertificateStack>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using Time = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME_free>>;

constexpr std::string_view kFiles = "web_front.tls.files";
constexpr std::string_view kNames = "web_front.tls.names";
constexpr std::string_view kValidity = "web_front.tls.validity";
constexpr std::string_view kChain = "web_front.tls.chain";

// A key with a pass phrase is read as no key: nobody is there to type it.
int noPassPhrase(char*, int, int, void*) {
  return 0;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in.is_open()) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 4096> buffer;
  do {
    in.read(buffer.data(), buffer.size());
    content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  } while (in);
  if (in.bad()) {
    return std::nullopt;
  }
  return content;
}

Bio memory(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificates of a PEM file as the web server takes them: the server's
// first, then its chain.
std::vector<Certificate> readChain(const std::string& pem) {
  std::vector<Certificate> chain;
  Bio bio = memory(pem);
  if (!bio) {
    return chain;
  }
  Certificate first(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassPhrase, nullptr));
  if (first) {
    chain.push_back(std::move(first));
    while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr)}) {
      chain.push_back(std::move(next));
    }
  }
  ERR_clear_error();  // the end of the file reads as an error
  return chain;
}

Key readKey(const std::string& pem) {
  Bio bio = memory(pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string nameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "?";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

std::string subject(X509* certificate) {
  return nameText(X509_get_subject_name(certificate));
}

std::string dateText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    return "an unreadable date";
  }
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text.data();
}

// The DNS names and IP addresses the certificate is for; its common name
// when it has none.
std::vector<std::string> namesOf(X509* certificate) {
  std::vector<std::string> names;
  GeneralNames alternatives(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        names.push_back(
            boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string());
      } else if (ASN1_STRING_length(ip) == 16) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::copy(bytes, bytes + 16, v6.begin());
        names.push_back(boost::asio::ip::address_v6(v6).to_string());
      }
    }
  }
  if (names.empty()) {
    std::array<char, 256> common{};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common.data(),
                                  static_cast<int>(common.size())) > 0) {
      names.emplace_back(common.data());
    }
  }
  return names;
}

std::string list(const std::vector<std::string>& items, std::string_view last = " and ") {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += i == 0 ? "" : (i + 1 == items.size() ? std::string(last) : ", ");
    text += items[i];
  }
  return text;
}

std::string url(const std::string& host, std::int32_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

// The full path of a setting's file, as the program running here reads it.
std::string shown(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  const auto absolute = std::filesystem::absolute(file, ec);
  if (ec || file.is_absolute()) {
    return log::Quote(path);
  }
  const std::u8string text = absolute.lexically_normal().u8string();
  return log::Quote(std::string(text.begin(), text.end()));
}

Result files(const model::config::ServerConfig& server, const Program& program,
             const std::optional<std::string>& certText, const std::optional<std::string>& keyText,
             const std::vector<Certificate>& chain) {
  const std::string who = program.service ? "the service's user" : "this user";
  const std::string& cert = server.CertFilePath;
  const std::string& keyFile = server.KeyFilePath;
  const auto loaded = webserver::LoadTlsContext(cert, keyFile);
  if (loaded) {
    return {std::string(kFiles), Status::Ok,
            "the certificate " + shown(cert) + " and the key " + shown(keyFile) +
                " load, and the key is the certificate's",
            ""};
  }
  if (loaded.error().fault == webserver::TlsFault::LockedKey) {
    return {std::string(kFiles), Status::Fail,
            "the key in " + shown(keyFile) +
                " is locked with a pass phrase, which is not supported: nobody is there to type "
                "it when the service starts",
            "Store the key without a pass phrase: openssl pkey -in " + keyFile +
                " -out key-plain.pem (it asks for the pass phrase once); make the new file "
                "readable by " +
                who + " alone, and set \"key_file_path\" to it."};
  }
  std::string fix;
  const Key key = keyText ? readKey(*keyText) : Key();
  if (!certText) {
    fix = "Set \"cert_file_path\" to the certificate's PEM file (" + shown(cert) +
          " now), readable by " + who + ".";
  } else if (!keyText) {
    fix = "Set \"key_file_path\" to the key's PEM file (" + shown(keyFile) + " now), readable by " +
          who + ".";
  } else if (chain.empty()) {
    fix =
        "\"cert_file_path\" must name a PEM file that begins with the server's certificate "
        "(-----BEGIN CERTIFICATE-----), its chain after it.";
  } else if (!key) {
    fix =
        "\"key_file_path\" must name the certificate's private key in PEM (-----BEGIN "
        "PRIVATE KEY-----).";
  } else if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    fix =
        "Put the certificate's own key in \"key_file_path\": for a pair, \"openssl x509 "
        "-noout -pubkey -in CERT\" and \"openssl pkey -pubout -in KEY\" print the same.";
  } else {
    fix = "Make both files PEM files that OpenSSL reads, the certificate's first.";
  }
  return {std::string(kFiles), Status::Fail, loaded.error().error.message, fix};
}

Result names(const model::config::ServerConfig& server, X509* leaf) {
  // The addresses a page uses to reach the service: the loopback ones, or
  // the one address it listens on.
  std::vector<std::string> wanted = {"localhost", "127.0.0.1", "::1"};
  bool loopbackOnly = true;
  if (const auto plan = webserver::PlanListen(server.ListenAddress); plan) {
    loopbackOnly = plan->loopbackOnly;
    if (plan->addresses.size() == 1 && !plan->addresses.front().ip.is_unspecified() &&
        !plan->addresses.front().ip.is_loopback()) {
      wanted = {plan->addresses.front().ip.to_string()};
    }
  }
  std::vector<std::string> covered;
  std::vector<std::string> missing;
  for (const std::string& name : wanted) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    const bool ok = ec ? X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1
                       : X509_check_ip_asc(leaf, name.c_str(), 0) == 1;
    (ok ? covered : missing).push_back(name);
  }
  const std::string fix = "Make the certificate for " + list(wanted) +
                          " (openssl req ... -addext \"subjectAltName=" +
                          (wanted.size() == 3 ? std::string("DNS:localhost,IP:127.0.0.1,IP:::1")
                                              : "IP:" + wanted.front()) +
                          "\")";
  if (missing.empty()) {
    return {std::string(kNames), Status::Ok, "the certificate is for " + list(covered), ""};
  }
  if (!covered.empty()) {
    std::vector<std::string> refused;
    std::vector<std::string> working;
    for (const std::string& name : missing) {
      refused.push_back(url(name, server.Port));
    }
    for (const std::string& name : covered) {
      working.push_back(url(name, server.Port));
    }
    return {std::string(kNames), Status::Warn,
            "the certificate is for " + list(covered) + ", not for " + list(missing) +
                ": a page that calls " + list(refused, " or ") + " gets a certificate error",
            fix + ", or have pages call " + list(working, " or ") + " only."};
  }
  std::vector<std::string> has = namesOf(leaf);
  constexpr std::size_t kShownNames = 6;
  std::string its = has.empty() ? "no name" : "";
  if (has.size() > kShownNames) {
    const std::size_t more = has.size() - kShownNames;
    has.resize(kShownNames);
    its = list(has, ", ") + " and " + std::to_string(more) + " more";
  } else if (!has.empty()) {
    its = list(has);
  }
  // Listening on every interface, pages may use this computer's own name.
  const Status status = loopbackOnly || wanted.size() == 1 ? Status::Fail : Status::Warn;
  return {std::string(kNames), status,
          "the certificate is for none of " + list(wanted, " or ") + " (it is for " + its +
              "): a page that calls the service by " +
              (wanted.size() == 1 ? std::string("its address") : "them") +
              " gets a certificate error",
          fix + "."};
}

Result validity(X509* leaf, std::chrono::system_clock::time_point now) {
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  const ASN1_TIME* from = X509_get0_notBefore(leaf);
  const ASN1_TIME* until = X509_get0_notAfter(leaf);
  const std::string renew =
      "make a new certificate, put it in \"cert_file_path\" and its key in \"key_file_path\", "
      "and restart the service.";
  if (X509_cmp_time(from, &at) > 0) {
    const Time clock(ASN1_TIME_set(nullptr, at));
    return {std::string(kValidity), Status::Fail,
            "the certificate is valid only from " + dateText(from) +
                ", and this computer's clock says " + (clock ? dateText(clock.get()) : "?"),
            "Check this computer's date and time; if they are right, make a certificate valid "
            "from today."};
  }
  if (X509_cmp_time(until, &at) < 0) {
    return {std::string(kValidity), Status::Fail, "the certificate expired on " + dateText(until),
            "Now " + renew};
  }
  int days = 0;
  int seconds = 0;
  const Time clock(ASN1_TIME_set(nullptr, at));
  if (!clock || ASN1_TIME_diff(&days, &seconds, clock.get(), until) != 1) {
    return {std::string(kValidity), Status::Warn,
            "the certificate's end date cannot be read: " + dateText(until),
            "Make a new certificate."};
  }
  const std::string left = days == 0   ? "less than a day"
                           : days == 1 ? "1 day"
                                       : std::to_string(days) + " days";
  if (days < kCertificateWarningDays) {
    return {std::string(kValidity), Status::Warn,
            "the certificate expires on " + dateText(until) + ", in " + left,
            "Before then, " + renew};
  }
  return {std::string(kValidity), Status::Ok,
          "the certificate is valid until " + dateText(until) + " (" + left + " left)", ""};
}

Result chainResult(const std::vector<Certificate>& chain, const TlsTrust& trust) {
  Store store(X509_STORE_new());
  if (!store) {
    return {std::string(kChain), Status::Skipped, "OpenSSL could not make a certificate store", ""};
  }
  if (auto added = trust.addRoots(store.get()); !added) {
    return {std::string(kChain), Status::Skipped,
            "the roots " + trust.name + " trusts cannot be read: " + added.error().message, ""};
  }
  CertificateStack untrusted(sk_X509_new_null());
  StoreContext context(X509_STORE_CTX_new());
  if (!untrusted || !context) {
    return {std::string(kChain), Status::Skipped, "OpenSSL could not make a certificate check", ""};
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    sk_X509_push(untrusted.get(), chain[i].get());
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), chain.front().get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return {std::string(kChain), Status::Skipped, "OpenSSL could not start the certificate check",
            ""};
  }
  // The dates have a check of their own; here only the way to a root counts.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  const bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
  X509* last = built != nullptr && sk_X509_num(built) > 0
                   ? sk_X509_value(built, sk_X509_num(built) - 1)
                   : chain.back().get();
  if (verified) {
    return {std::string(kChain), Status::Ok,
            "the certificate leads to the root " + subject(last) + ", which " + trust.name +
                " trusts; " + trust.ownStores,
            ""};
  }
  const int error = X509_STORE_CTX_get_error(context.get());
  const bool selfSigned = X509_check_issued(last, last) == X509_V_OK;
  const std::string trustIt = trust.howToTrust + " " + trust.ownStores + ": add it there too.";
  return {std::string(kChain), Status::Warn,
          "the certificate does not lead to a root " + trust.name +
              " trusts: " + X509_verify_cert_error_string(error) + " (its chain ends at " +
              subject(last) + (selfSigned ? ", self-signed)" : ")"),
          selfSigned ? "Browsers warn about it unless they trust " + subject(last) + ": " + trustIt
                     : "Put the certificate of its issuer " + nameText(X509_get_issuer_name(last)) +
                           " after it in \"cert_file_path\", and have browsers trust the root "
                           "above: " +
                           trustIt};
}

}  // namespace

Results CheckTls(const model::config::Config* config, const Program& program,
                 std::chrono::system_clock::time_point now, const TlsTrust& trust) {
  if (config == nullptr) {
    return {{"web_front.tls", Status::Skipped, "the configuration could not be read", ""}};
  }
  const model::config::ServerConfig& server = config->Server;
  if (!server.UseSSL) {
    return {{"web_front.tls", Status::Ok,
             "\"use_ssl\" is false: pages call the service over plain HTTP (http://localhost:" +
                 std::to_string(server.Port) + "/), without a certificate",
             ""}};
  }
  const auto certText = readFile(server.CertFilePath);
  const auto keyText = readFile(server.KeyFilePath);
  const std::vector<Certificate> chain =
      certText ? readChain(*certText) : std::vector<Certificate>();
  Results results;
  results.push_back(files(server, program, certText, keyText, chain));
  if (chain.empty()) {
    for (std::string_view id : {kNames, kValidity, kChain}) {
      results.push_back({std::string(id), Status::Skipped, "no certificate was read", ""});
    }
    return results;
  }
  X509* leaf = chain.front().get();
  results.push_back(names(server, leaf));
  results.push_back(validity(leaf, now));
  results.push_back(chainResult(chain, trust));
  return results;
}

}  // namespace tavro::check

#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <winscard.h>

#include "model/error.hpp"
#include "support/pcscd.hpp"

// A minimal PC/SC client straight on libpcsclite, independent of the
// service's own binding: to check the virtual card and pcscd from the
// outside, and to measure the service against the bare calls. Failures read
// "SCardConnect: 8010000c No smart card inserted.".
namespace tavro::testing {

using Bytes = std::vector<std::uint8_t>;

// Points this process's libpcsclite at `pcscd`. libpcsclite reads
// PCSCLITE_CSOCK_NAME once per process, so the variable names a link of the
// process's own, and the link follows each test's daemon. Call before
// establishing a context.
void UsePcscd(const PrivatePcscd& pcscd);

// A connected card (SCardConnect); disconnected, left as it is, when it goes.
class PcscCard {
 public:
  PcscCard(SCARDHANDLE card, DWORD protocol) : card_(card), protocol_(protocol) {}
  PcscCard(PcscCard&& other) noexcept;
  PcscCard& operator=(PcscCard&&) = delete;
  PcscCard(const PcscCard&) = delete;
  ~PcscCard();

  // The response APDU, status bytes included.
  model::Result<Bytes> Transmit(std::span<const std::uint8_t> command) const;

  // SCardReconnect with SCARD_RESET_CARD or SCARD_UNPOWER_CARD.
  model::Status Reconnect(DWORD initialization);

  // SCardBeginTransaction, and SCardEndTransaction with SCARD_LEAVE_CARD.
  model::Status BeginTransaction() const;
  model::Status EndTransaction() const;

  // SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1.
  DWORD Protocol() const { return protocol_; }

  // The answer to reset (SCardStatus).
  model::Result<Bytes> Atr() const;

 private:
  SCARDHANDLE card_;
  DWORD protocol_;
  bool owned_ = true;  // false once moved from
};

// An established context (SCardEstablishContext), released when it goes.
class PcscContext {
 public:
  static model::Result<PcscContext> Establish();
  PcscContext(PcscContext&& other) noexcept;
  PcscContext& operator=(PcscContext&&) = delete;
  PcscContext(const PcscContext&) = delete;
  ~PcscContext();

  // The readers in pcscd's order.
  model::Result<std::vector<std::string>> Readers() const;

  // Waits until `reader` holds a card (`present`) or holds none.
  model::Status WaitForCard(const std::string& reader, bool present,
                            std::chrono::milliseconds timeout) const;

  // Connects shared, letting pcscd choose T=0 or T=1.
  model::Result<PcscCard> Connect(const std::string& reader) const;

 private:
  explicit PcscContext(SCARDCONTEXT context) : context_(context) {}

  SCARDCONTEXT context_;
  bool owned_ = true;  // false once moved from
};

}  // namespace tavro::testing

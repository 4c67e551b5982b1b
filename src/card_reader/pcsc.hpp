#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"

// The PC/SC calls the card reader makes, with the arguments it always uses:
// system scope, shared access, T=0 or T=1, cards left as they are. One table
// per platform binds the system's library; tests put a fake in its place.
namespace tavro::card_reader::pcsc {

// Handles as PC/SC gives them; wide enough for every platform's type.
using ContextHandle = std::uintptr_t;
using CardHandle = std::uintptr_t;

// The protocol a connect made active, with PC/SC's values.
enum class Protocol : std::uint32_t { T0 = 1, T1 = 2 };

struct Connection {
  CardHandle card;
  std::uint32_t protocol;  // SCARD_PROTOCOL_*: T=0 or T=1 unless the system misbehaves
};

// The reader whose state tells of readers added or removed; pcsc-lite and
// Windows both know it.
inline constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";

// PC/SC's reader state flags (the same values on every platform). The high
// 16 bits count a reader's card events; for kPnpNotification, its readers.
inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
inline constexpr std::uint32_t kStateInUse = 0x0100;
inline constexpr std::uint32_t kStateMute = 0x0200;

// A reader's entry of SCardGetStatusChange.
struct ReaderState {
  std::string reader;            // UTF-8
  std::uint32_t currentState{};  // what the caller knows
  std::uint32_t eventState{};    // what the system found
  // The answer to reset of the card in the reader, as the system found it;
  // empty when there is none. It names the card's model, never its holder.
  std::vector<std::uint8_t> atr{};
};

// What a transaction's start found: begun, or the card was reset or taken out
// since it was connected (SCARD_W_RESET_CARD, SCARD_W_REMOVED_CARD), which
// a new connection settles or shows to be gone.
enum class Begun { kBegun, kCardReset, kCardRemoved };

// The statuses behind Begun's refusals, for their error texts.
inline constexpr std::uint32_t kResetCard = 0x80100068;
inline constexpr std::uint32_t kRemovedCard = 0x80100069;

// Every failure carries the PC/SC error text (StatusText).
class Api {
 public:
  // SCardEstablishContext with SCARD_SCOPE_SYSTEM.
  virtual model::Result<ContextHandle> EstablishContext() = 0;
  // SCardReleaseContext.
  virtual model::Status ReleaseContext(ContextHandle context) = 0;
  // SCardListReaders(W) of all groups, in one call unless the list is long;
  // UTF-8.
  virtual model::Result<std::vector<std::string>> ListReaders(ContextHandle context) = 0;
  // SCardConnect(W) with SCARD_SHARE_SHARED and T=0 or T=1.
  virtual model::Result<Connection> Connect(ContextHandle context, const std::string& reader) = 0;
  // SCardTransmit with the protocol's send control structure and none for
  // receiving; gives the length of the response in `response`.
  virtual model::Result<std::size_t> Transmit(CardHandle card, Protocol protocol,
                                              std::span<const std::uint8_t> command,
                                              std::span<std::uint8_t> response) = 0;
  // SCardDisconnect with SCARD_LEAVE_CARD.
  virtual model::Status Disconnect(CardHandle card) = 0;
  // SCardBeginTransaction: no other connection reaches the card until
  // EndTransaction. Waits while another program holds a transaction on the
  // card (pcsc-lite and Windows alike), for as long as that takes.
  virtual model::Result<Begun> BeginTransaction(CardHandle card) = 0;
  // SCardEndTransaction with SCARD_LEAVE_CARD.
  virtual model::Status EndTransaction(CardHandle card) = 0;
  // SCardGetStatusChange(W): waits at most `timeout` until a reader's state
  // differs from its currentState, and fills every eventState and atr.
  // False when the time ran out (SCARD_E_TIMEOUT), with nothing filled.
  virtual model::Result<bool> GetStatusChange(ContextHandle context,
                                              std::chrono::milliseconds timeout,
                                              std::span<ReaderState> states) = 0;
  // SCardCancel: ends a wait on `context` from another thread.
  virtual model::Status Cancel(ContextHandle context) = 0;

 protected:
  Api() = default;
  Api(const Api&) = default;
  Api& operator=(const Api&) = default;
  ~Api() = default;
};

// Binds the system's PC/SC library by name (libpcsclite.so.1, winscard.dll)
// and looks up the T=0 and T=1 protocol control structures; the functions
// are bound when first called. Fails when the library or a structure is
// missing. The table lives as long as the process.
model::Result<Api*> LoadSystemApi();

// The error text of a PC/SC status: its code in lower-case hexadecimal
// without leading zeros, then the system's message for it.
std::string StatusText(std::uint32_t status, std::string_view message);

// pcsc-lite's message for a PC/SC status, or empty for a status it does not
// know: for a system whose own messages leave PC/SC out (Wine's).
std::string_view LiteMessage(std::uint32_t status);

// Splits a multi-string (each name ended by NUL, the list by an empty name)
// into its names, in order.
std::vector<std::string> SplitMultiString(std::string_view multiString);

}  // namespace tavro::card_reader::pcsc

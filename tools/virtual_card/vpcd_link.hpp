#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "card.hpp"
#include "model/error.hpp"

namespace tavro::tools {

// A card in one of the virtual readers of vsmartcard's vpcd driver. The
// driver listens on a TCP port per reader; the card connects to it, and the
// connection stays open for as long as the card is in the reader. Every
// message either way is a 2-byte big-endian length and that many bytes. The
// reader sends one-byte control messages (00 power off, 01 power on,
// 02 reset, 04 the answer to reset, which the card sends back) and command
// APDUs, each answered with a response APDU.
// How the card behaves in the reader beyond its answers.
struct LinkBehaviour {
  std::chrono::milliseconds delay{};  // before each answer to an APDU
  unsigned pullAfter = 0;             // taken out right after this APDU's answer (0: never)
};

class VpcdLink {
 public:
  // Connects to the reader at host:port and serves `card` on a thread of its
  // own, with `atr` as its answer to reset, as `behaviour` says. `name`
  // names the reader in what the link reports on standard error; with
  // `trace`, that is every message either way.
  static model::Result<std::unique_ptr<VpcdLink>> Insert(const std::string& host,
                                                         std::uint16_t port,
                                                         std::unique_ptr<Card> card, Bytes atr,
                                                         LinkBehaviour behaviour, std::string name,
                                                         bool trace);

  // Takes the card out: ends the connection, waiting until vpcd has noticed,
  // and ends the thread.
  ~VpcdLink();
  VpcdLink(const VpcdLink&) = delete;
  VpcdLink& operator=(const VpcdLink&) = delete;

  // Waits until the reader has powered the card on, as pcscd does as soon as
  // it sees a card; an error when the connection ended or time ran out first.
  model::Status WaitForPowerOn(std::chrono::milliseconds timeout);

  // False once the connection has ended, e.g. because pcscd stopped.
  bool Connected();

  // The card's commands out of its reading sequence (Card::OutOfSequence).
  unsigned OutOfSequence() const { return card_->OutOfSequence(); }

 private:
  VpcdLink(int fd, std::unique_ptr<Card> card, Bytes atr, LinkBehaviour behaviour, std::string name,
           bool trace);
  void Trace(std::string_view what, std::span<const std::uint8_t> bytes) const;
  void Serve(std::stop_token stop);
  model::Status Handle(std::span<const std::uint8_t> message, std::stop_token stop);
  model::Status Send(std::span<const std::uint8_t> payload);

  const int fd_;
  const std::unique_ptr<Card> card_;
  const Bytes atr_;
  const LinkBehaviour behaviour_;
  unsigned apdus_ = 0;  // answered; the thread's own
  const std::string name_;
  const bool trace_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool poweredOn_ = false;             // guarded by mutex_
  std::optional<model::Error> ended_;  // guarded by mutex_
  std::jthread thread_;                // last: it starts once the rest is ready
};

}  // namespace tavro::tools

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::testing {

// A pcscd of a test's own, with the two virtual readers of vsmartcard's vpcd
// driver on free ports, so that tests run side by side and never disturb the
// machine's pcscd. pcscd always puts its socket in /run/pcscd, so it runs in
// a mount namespace of its own with a temporary folder over /run/pcscd
// (which needs root); programs reach it through PCSCLITE_CSOCK_NAME. Its
// namespace also hides the machine's USB reader drivers, so a real reader
// stays with the machine's pcscd.
class PrivatePcscd {
 public:
  // Why a private pcscd cannot run here (not root), or empty.
  static std::string Unavailable();

  PrivatePcscd();
  ~PrivatePcscd();  // stops pcscd
  PrivatePcscd(const PrivatePcscd&) = delete;
  PrivatePcscd& operator=(const PrivatePcscd&) = delete;

  // Starts pcscd and waits until its readers are set up and its socket
  // answers. The first start chooses the ports; a start after Stop takes the
  // same ports and socket again.
  model::Status Start();

  // Ends pcscd and waits for it; its cards lose their connection.
  void Stop();
  // The same with SIGKILL: pcscd ends mid-call, leaving its socket behind.
  void Kill();

  // The readers' names as pcscd lists them, and their vpcd ports (the
  // virtual_card options --port0 and --port1).
  static std::string ReaderName(int reader);
  std::uint16_t Port(int reader) const { return ports_.at(reader); }

  // pcscd's socket, and the environment that points a program's libpcsclite at it.
  std::filesystem::path Socket() const { return run_ / "pcscd.comm"; }
  std::map<std::string, std::string> Environment() const;

  // What pcscd has logged, for failure messages.
  std::string Log() const;

 private:
  model::Status StartOnce();
  void End(int signal);

  TempDir dir_;
  std::filesystem::path run_;
  std::array<std::uint16_t, 2> ports_{};
  std::unique_ptr<Process> pcscd_;
  std::string earlierLog_;  // of the runs before this one
};

// The virtual_card tool putting cards into a private pcscd's readers, or
// into any two readers that speak vpcd's protocol on local ports.
class VirtualCardTool {
 public:
  // `program`: the path of virtual_card.
  VirtualCardTool(const std::string& program, const PrivatePcscd& pcscd);
  VirtualCardTool(const std::string& program, std::array<std::uint16_t, 2> ports);
  // `command`: virtual_card with its options, perhaps behind a launcher that
  // runs it elsewhere (in a container's network).
  explicit VirtualCardTool(const std::vector<std::string>& command);
  ~VirtualCardTool();  // quits, which takes the cards out
  VirtualCardTool(const VirtualCardTool&) = delete;
  VirtualCardTool& operator=(const VirtualCardTool&) = delete;

  // Sends one command line and waits for its answer; the text of an
  // "error: ..." answer becomes the error.
  model::Status Command(const std::string& line);

  // `options`: e.g. "delay=100 fail=3".
  model::Status Insert(int reader, const std::string& card, const std::string& options = "");
  model::Status Remove(int reader);
  // Whether every card so far saw its reading sequences whole, one after
  // the other; the error counts the commands that broke into one.
  model::Status Sequence() { return Command("sequence"); }

  // Waits until the tool's standard error, where it reports what it noticed
  // on its own, holds `needle`.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
    return process_.WaitForStderr(needle, timeout);
  }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  Process process_;
};

}  // namespace tavro::testing

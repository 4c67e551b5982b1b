#include "check/card_reader/advice.hpp"

namespace tavro::check::card_reader {

std::string LibraryFix() {
  return "Install the PC/SC library and daemon: `sudo apt install libpcsclite1 pcscd`.";
}

std::string ServiceFix() {
  return "Start the smart-card daemon: `sudo systemctl start pcscd.socket` (install it with "
         "`sudo apt install pcscd` when it is missing).";
}

std::string NoReaderFix() {
  return "Plug in the card reader; check that it appears in `pcsc_scan` (package pcsc-tools).";
}

std::string ReaderFix() {
  return "Plug the reader in again and watch it in `pcsc_scan` (package pcsc-tools); restart "
         "the daemon if it stays so: `sudo systemctl restart pcscd`.";
}

}  // namespace tavro::check::card_reader

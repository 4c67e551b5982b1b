#include "check/card_reader/advice.hpp"

namespace tavro::check::card_reader {

std::string LibraryFix() {
  return "winscard.dll is part of Windows: repair the system's files (`sfc /scannow`), and make "
         "sure the \"Smart Card\" service (SCardSvr) is running.";
}

std::string ServiceFix() {
  return "Plug in the card reader: Windows starts the \"Smart Card\" service (SCardSvr) when "
         "one is there; or start it as an administrator: `sc start SCardSvr`.";
}

std::string NoReaderFix() {
  return "Plug in the card reader; check that Device Manager lists it under \"Smart card "
         "readers\" without a warning sign.";
}

std::string ReaderFix() {
  return "Plug the reader in again and check it in Device Manager under \"Smart card "
         "readers\"; restart the \"Smart Card\" service if it stays so.";
}

}  // namespace tavro::check::card_reader

// winscard.dll, through its W functions: reader names are UTF-16 there and
// UTF-8 everywhere else in the program.
#include <windows.h>

#include <winscard.h>

#include "card_reader/pcsc_binding.hpp"
#include "text/windows.hpp"

namespace tavro::card_reader::pcsc {
namespace {

struct Winscard {
  using Char = wchar_t;
  using ListReaders = decltype(SCardListReadersW);
  using Connect = decltype(SCardConnectW);
  using GetStatusChange = decltype(SCardGetStatusChangeW);
  using ReaderState = SCARD_READERSTATEW;
  static constexpr char kListReaders[] = "SCardListReadersW";
  static constexpr char kConnect[] = "SCardConnectW";
  static constexpr char kGetStatusChange[] = "SCardGetStatusChangeW";

  static std::wstring ToNative(const std::string& utf8) { return text::ToWide(utf8); }
  static std::string ToUtf8(const std::wstring& names) { return text::FromWide(names); }

  // The system's message table; Wine's winscard gives statuses it has no
  // text for.
  struct Messages {
    std::string operator()(const os::LoadedLibrary&, std::uint32_t status) const {
      if (auto message = text::FindSystemErrorMessage(status)) {
        return *message;
      }
      if (const auto lite = LiteMessage(status); !lite.empty()) {
        return std::string(lite);
      }
      return text::SystemErrorMessage(status);
    }
  };
};

}  // namespace

model::Result<Api*> LoadSystemApi() {
  return LoadBackend<Winscard>("winscard.dll");
}

}  // namespace tavro::card_reader::pcsc

// pcsc-lite. It has no W functions: its reader names are UTF-8 already. Its
// DWORD and LONG are `unsigned long` and `long`, 64 bits wide here.
#include <winscard.h>

#include "card_reader/pcsc_binding.hpp"

namespace tavro::card_reader::pcsc {
namespace {

struct PcscLite {
  using Char = char;
  using ListReaders = decltype(SCardListReaders);
  using Connect = decltype(SCardConnect);
  using GetStatusChange = decltype(SCardGetStatusChange);
  using ReaderState = SCARD_READERSTATE;
  static constexpr char kListReaders[] = "SCardListReaders";
  static constexpr char kConnect[] = "SCardConnect";
  static constexpr char kGetStatusChange[] = "SCardGetStatusChange";

  static const std::string& ToNative(const std::string& utf8) { return utf8; }
  static std::string ToUtf8(std::string names) { return names; }

  // pcsc-lite's own text for a status.
  class Messages {
   public:
    std::string operator()(const os::LoadedLibrary& library, std::uint32_t status) {
      auto stringify = stringify_.Get(library);
      if (!stringify) {
        return stringify.error().message;
      }
      return (*stringify)(static_cast<LONG>(status));
    }

   private:
    LazyFunction<decltype(pcsc_stringify_error)> stringify_{"pcsc_stringify_error"};
  };
};

}  // namespace

model::Result<Api*> LoadSystemApi() {
  return LoadBackend<PcscLite>("libpcsclite.so.1");
}

}  // namespace tavro::card_reader::pcsc

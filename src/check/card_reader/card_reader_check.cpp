#include "check/card_reader/card_reader_check.hpp"

#include <utility>

#include "card_reader/card_type/card_type.hpp"
#include "card_reader/pcsc_context.hpp"
#include "check/card_reader/advice.hpp"
#include "log/quote.hpp"
#include "model/policy.hpp"
#include "text/hex.hpp"

namespace tavro::check::card_reader {
namespace {

namespace pcsc = tavro::card_reader::pcsc;
namespace card_type = tavro::card_reader::card_type;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr char kService[] = "card_reader.service";
constexpr char kReaders[] = "card_reader.readers";
constexpr char kReader[] = "card_reader.reader";
constexpr char kRunning[] = "card_reader.running";

// What PC/SC answers when it knows no reader (SCARD_E_NO_READERS_AVAILABLE).
constexpr std::string_view kNoReaders = "8010002e:";

// The context of the check's own calls, released on every way out.
class Context {
 public:
  Context(pcsc::Api& api, pcsc::ContextHandle handle) : api_(api), handle_(handle) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { (void)api_.ReleaseContext(handle_); }
  pcsc::ContextHandle get() const { return handle_; }

 private:
  pcsc::Api& api_;
  const pcsc::ContextHandle handle_;
};

// "surname, name filled; patronymic empty": which members a card's record
// fills, never what they hold.
std::string Members(const model::Policy& policy) {
  const std::pair<std::string_view, bool> members[] = {
      {"surname", !policy.Surname.empty()},
      {"name", !policy.Name.empty()},
      {"patronymic", !policy.Patronymic.empty()},
      {"birth date", !policy.BirthDate.empty()},
      {"gender", policy.Gender != 0},
      {"policy number", !policy.Number.empty()},
      {"issue date", !policy.IssueDate.empty()},
      {"insurance account number", !policy.InsuranceNumber.empty()},
  };
  return FilledMembers(members);
}

std::string Milliseconds(std::chrono::steady_clock::duration took) {
  return std::to_string(duration_cast<milliseconds>(took).count()) + " ms";
}

// One reader: its state, then, with a card in it, a read as the program
// makes it, on a context of its own.
Result CheckReader(pcsc::Api& api, const Context& context, const std::string& reader,
                   const Pcsc& pcsc) {
  const std::string name = log::Quote(reader);
  pcsc::ReaderState state[] = {{reader, pcsc::kStateUnaware, 0, {}}};
  const auto found = api.GetStatusChange(context.get(), milliseconds(0), state);
  if (!found) {
    return {kReader, Status::Fail, name + ": SCardGetStatusChange: " + found.error().message,
            ReaderFix()};
  }
  const std::uint32_t flags = state[0].eventState;
  if (!*found || (flags & (pcsc::kStateEmpty | pcsc::kStatePresent)) == 0) {
    return {kReader, Status::Fail,
            name + ": the system does not tell whether a card is in it (unknown or unavailable)",
            ReaderFix()};
  }
  if ((flags & pcsc::kStatePresent) == 0) {
    return {kReader, Status::Ok, name + ": no card", ""};
  }
  const std::string card = name + ": a card, ATR " + AtrText(state[0].atr);

  tavro::card_reader::PcscContext reading(api, pcsc.time);
  const auto start = pcsc.time.now();
  auto data = reading.getData(reader);
  const std::string took = Milliseconds(pcsc.time.now() - start);
  if (!data) {
    if (data.error().message == card_type::CARD_READ_DATA_ERROR) {
      return {kReader, Status::Warn,
              card + ", which no card type reads (" + took + "): " + data.error().message,
              "It is not a policy card the service knows (MHI, RK or KZNO): put in a patient's "
              "policy card."};
    }
    return {kReader, Status::Fail,
            card + ", whose read failed (" + took + "): " + data.error().message,
            "Take the card out and put it in again, chip first; if it fails again, try it in "
            "another reader, and another card in this one."};
  }
  const std::string type = data->begin()->first;
  auto policy = card_type::Decode(*data);
  if (!policy) {
    return {kReader, Status::Warn,
            card + ", read as " + type + " in " + took +
                ", but its record does not decode: " + policy.error().message,
            "The card's record is damaged or of a layout the service does not know: try another "
            "policy card, and report this card's type and ATR."};
  }
  return {kReader, Status::Ok, card + ", read as " + type + " in " + took + "; " + Members(*policy),
          ""};
}

// The running service's own view of the readers, beside this check's.
std::optional<Result> RunningServiceView(const check::Context& context, const Pcsc& pcsc) {
  if (context.config == nullptr) {
    return std::nullopt;
  }
  const auto service = pcsc.service.find(*context.config, context.program);
  if (!service) {
    return std::nullopt;
  }
  const std::string who = Described(*service) + ", this program running already on port " +
                          std::to_string(service->port);
  const std::string asked = service->webSocket ? "its WebSocket's readers" : "/readers";
  const auto readers = pcsc.service.readers(*service);
  if (!readers) {
    return Result{kRunning, Status::Warn,
                  who + ", does not answer " + asked + ": " + readers.error().message,
                  "Restart " + service->name +
                      "; if it does not answer then either, its log "
                      "says why."};
  }
  return Result{kRunning, Status::Ok, who + ", lists " + ListedReaders(*readers) + " in " + asked,
                ""};
}

}  // namespace

std::string AtrText(std::span<const std::uint8_t> atr) {
  std::string text;
  for (const std::uint8_t byte : atr) {
    if (!text.empty()) {
      text += ' ';
    }
    text += text::kUpperHexDigits[byte >> 4];
    text += text::kUpperHexDigits[byte & 0x0F];
  }
  return text.empty() ? "unknown" : text;
}

namespace {

// The machine's PC/SC: the service, its readers and their cards.
Results CheckPcsc(const Pcsc& pcsc) {
  auto api = pcsc.bind();
  if (!api) {
    return {{kService, Status::Fail, "PC/SC library error: " + api.error().message, LibraryFix()},
            {kReaders, Status::Skipped, "without the PC/SC library", ""}};
  }
  auto handle = (*api)->EstablishContext();
  if (!handle) {
    return {
        {kService, Status::Fail,
         "the smart-card service does not answer: SCardEstablishContext: " + handle.error().message,
         ServiceFix()},
        {kReaders, Status::Skipped, "without the smart-card service", ""}};
  }
  const Context context(**api, *handle);
  Results results{{kService, Status::Ok, "the smart-card service answers", ""}};

  auto readers = (*api)->ListReaders(context.get());
  if (!readers) {
    const std::string& error = readers.error().message;
    const bool none = error.starts_with(kNoReaders);
    results.push_back(
        {kReaders, Status::Fail,
         (none ? "no card reader is connected: SCardListReaders: " : "SCardListReaders: ") + error,
         none ? NoReaderFix() : ServiceFix()});
    return results;
  }
  if (readers->empty()) {
    results.push_back({kReaders, Status::Fail, "no card reader is connected", NoReaderFix()});
    return results;
  }
  std::string names;
  for (const std::string& reader : *readers) {
    names += (names.empty() ? "" : ", ") + log::Quote(reader);
  }
  results.push_back({kReaders, Status::Ok,
                     std::to_string(readers->size()) +
                         (readers->size() == 1 ? " reader: " : " readers: ") + names,
                     ""});
  for (const std::string& reader : *readers) {
    results.push_back(CheckReader(**api, context, reader, pcsc));
  }
  return results;
}

}  // namespace

Results CheckCardReader(const check::Context& context, const Pcsc& pcsc) {
  Results results = CheckPcsc(pcsc);
  if (auto view = RunningServiceView(context, pcsc)) {
    results.push_back(std::move(*view));
  }
  return results;
}

}  // namespace tavro::check::card_reader

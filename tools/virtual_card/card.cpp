#include "card.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavro::tools {
namespace {

// Status words (ISO/IEC 7816-4, 5.6).
enum StatusWord : std::uint16_t {
  kOk = 0x9000,
  kEndOfFile = 0x6282,  // fewer bytes than Le: the file ended
  kWrongLength = 0x6700,
  kNoDiagnosis = 0x6F00,
  kConditionsNotSatisfied = 0x6985,
  kNoCurrentEf = 0x6986,
  kWrongP1P2 = 0x6A86,
  kFileNotFound = 0x6A82,
  kRecordNotFound = 0x6A83,
  kOffsetOutsideFile = 0x6B00,
  kInsNotSupported = 0x6D00,
  kClaNotSupported = 0x6E00,
};
// T=0 status words whose SW2 carries a length.
constexpr std::uint8_t kBytesAvailable = 0x61;
constexpr std::uint8_t kWrongLe = 0x6C;

constexpr std::uint8_t kSelect = 0xA4;
constexpr std::uint8_t kReadBinary = 0xB0;
constexpr std::uint8_t kReadRecord = 0xB2;

Bytes Sw(std::uint16_t status) {
  return {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

Bytes WithSw(std::span<const std::uint8_t> data, std::uint16_t status) {
  Bytes out(data.begin(), data.end());
  out.push_back(static_cast<std::uint8_t>(status >> 8));
  out.push_back(static_cast<std::uint8_t>(status));
  return out;
}

// A length in SW2 or Le, where 00 stands for 256.
std::uint8_t ShortLength(std::size_t n) {
  return static_cast<std::uint8_t>(n);
}

// A command APDU in the short form: CLA INS P1 P2 [Lc data] [Le].
struct Command {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::span<const std::uint8_t> data;
  std::optional<std::size_t> le;  // Le 00 is 256
};

std::optional<Command> Parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  Command c{bytes[0], bytes[1], bytes[2], bytes[3], {}, std::nullopt};
  const auto le = [](std::uint8_t b) -> std::size_t { return b == 0 ? 256 : b; };
  if (bytes.size() == 5) {
    c.le = le(bytes[4]);
  } else if (bytes.size() > 5) {
    // Lc 00 would open the extended form, which these cards do not speak.
    const std::size_t lc = bytes[4];
    if (lc == 0 || (bytes.size() != 5 + lc && bytes.size() != 6 + lc)) {
      return std::nullopt;
    }
    c.data = bytes.subspan(5, lc);
    if (bytes.size() == 6 + lc) {
      c.le = le(bytes.back());
    }
  }
  return c;
}

bool Equal(std::span<const std::uint8_t> a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); });
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", b);
    text += digits;
  }
  if (!text.empty()) {
    text.pop_back();
  }
  return text;
}

// What every card type shares: the fault on request, the command's form,
// and the watch over the reading sequence.
class CardBase : public Card {
 public:
  explicit CardBase(const Faults& faults) : faults_(faults) {}

  void PowerCycle() final {
    count_ = 0;
    step_ = 0;
    Forget();
  }

  Bytes Respond(std::span<const std::uint8_t> bytes) final {
    const auto command = Parse(bytes);
    Follow(command, bytes);
    Bytes answer = Answer(command);
    // A reader ends its sequence at an answer it does not go on from: only
    // 90 XX, and on T=0 61 XX and 6C XX, lead to the next command.
    const std::uint8_t sw1 = answer.size() >= 2 ? answer[answer.size() - 2] : 0;
    if (sw1 != 0x90 && sw1 != kBytesAvailable && sw1 != kWrongLe) {
      step_ = 0;
    }
    return answer;
  }

  unsigned OutOfSequence() const final { return outOfSequence_.load(); }

 protected:
  virtual void Forget() = 0;
  virtual Bytes Execute(const Command& command) = 0;
  // The card's own reading sequence, as a reader sends it: whether
  // `command` is its step `step` (from 0), and how many steps it has. The
  // first step opens it; none when the card has no sequence.
  virtual bool IsStep(std::size_t, const Command&) const { return false; }
  virtual std::size_t Steps() const { return 0; }

  bool OpensSequence(const Command& command) const { return IsStep(0, command); }
  const Faults& faults() const { return faults_; }

 private:
  Bytes Answer(const std::optional<Command>& command) {
    // A reader tries other card types before this one on the same card, so
    // the count starts again where this card's own sequence begins.
    if (command && OpensSequence(*command)) {
      count_ = 0;
    }
    if (++count_ == faults_.failAt) {
      return Sw(kNoDiagnosis);
    }
    if (!command) {
      return Sw(kWrongLength);
    }
    if (command->cla != 0x00) {
      return Sw(kClaNotSupported);
    }
    return Execute(*command);
  }

  // Steps through the reading sequence. Between two sequences any command
  // may come (another card type's SELECT, which finds nothing); within one,
  // only its next step: anything else broke in, one reader's commands
  // between another's.
  void Follow(const std::optional<Command>& command, std::span<const std::uint8_t> bytes) {
    if (step_ == 0) {
      step_ = command && OpensSequence(*command) ? 1 : 0;
    } else if (command && IsStep(step_, *command)) {
      ++step_;
    } else {
      ++outOfSequence_;
      std::fprintf(stderr, "virtual card: command %s out of sequence: step %zu of %zu was due\n",
                   Hex(bytes).c_str(), step_ + 1, Steps());
      std::fflush(stderr);
      step_ = command && OpensSequence(*command) ? 1 : 0;
    }
    if (step_ == Steps()) {
      step_ = 0;
    }
  }

  Faults faults_;
  unsigned count_ = 0;
  std::size_t step_ = 0;  // of the reading sequence due next; 0 between two
  std::atomic<unsigned> outOfSequence_{0};
};

class UnknownCard final : public CardBase {
 public:
  using CardBase::CardBase;

 private:
  void Forget() override {}
  Bytes Execute(const Command& command) override {
    return Sw(command.ins == kSelect ? kFileNotFound : kInsNotSupported);
  }
};

// The MHI card: DF "foms_root" holds DF "FOMS_ID", which holds the
// transparent file 0201 with the record. Each level is reached by SELECT
// from the one above.
class MhiCard final : public CardBase {
 public:
  MhiCard(Bytes file, const Faults& faults) : CardBase(faults), file_(std::move(file)) {}

 private:
  enum class Level { kNone, kRoot, kId, kFile };

  void Forget() override { level_ = Level::kNone; }
  // SELECT of each level, READ BINARY of the record's head, then of the
  // whole record.
  bool IsStep(std::size_t step, const Command& c) const override {
    switch (step) {
      case 0:
        return c.ins == kSelect && c.p1 == 0x04 && Equal(c.data, "foms_root");
      case 1:
        return c.ins == kSelect && c.p1 == 0x04 && Equal(c.data, "FOMS_ID");
      case 2:
        return c.ins == kSelect && c.p1 == 0x02 && Equal(c.data, "\x02\x01");
      default:
        return c.ins == kReadBinary && c.p1 == 0 && c.p2 == 0;
    }
  }
  std::size_t Steps() const override { return 5; }

  Bytes Execute(const Command& c) override {
    if (c.ins == kSelect) {
      return Select(c);
    }
    if (c.ins == kReadBinary) {
      return ReadBinary(c);
    }
    return Sw(kInsNotSupported);
  }

  Bytes Select(const Command& c) {
    // A SELECT that finds nothing leaves the selection as it was.
    if (c.p1 == 0x04 && Equal(c.data, "foms_root")) {
      level_ = Level::kRoot;
    } else if (c.p1 == 0x04 && Equal(c.data, "FOMS_ID") && level_ != Level::kNone) {
      level_ = Level::kId;
    } else if (c.p1 == 0x02 && Equal(c.data, "\x02\x01") && level_ >= Level::kId) {
      level_ = Level::kFile;
    } else {
      return Sw(kFileNotFound);
    }
    return Sw(kOk);
  }

  Bytes ReadBinary(const Command& c) {
    if (level_ != Level::kFile) {
      return Sw(kNoCurrentEf);
    }
    if ((c.p1 & 0x80) != 0) {
      return Sw(kWrongP1P2);  // a short file identifier in P1: not offered
    }
    if (!c.le || !c.data.empty()) {
      return Sw(kWrongLength);
    }
    const std::size_t offset = static_cast<std::size_t>(c.p1) << 8 | c.p2;
    if (offset > file_.size()) {
      return Sw(kOffsetOutsideFile);
    }
    const std::size_t n = std::min(*c.le, file_.size() - offset);
    return WithSw(std::span(file_).subspan(offset, n), n < *c.le ? kEndOfFile : kOk);
  }

  Bytes file_;
  Level level_ = Level::kNone;
};

// The RK and KZNO cards: an application selected by its identifier, with a
// linear record file (short identifier `sfi`) whose record 1 is the record.
// They speak T=0: SELECT announces its file control information with
// 61 XX, and READ RECORD with the wrong Le asks for the right one with 6C XX.
class RecordCard final : public CardBase {
 public:
  RecordCard(Bytes aid, std::uint8_t sfi, Bytes record, const Faults& faults)
      : CardBase(faults), aid_(std::move(aid)), sfi_(sfi), record_(std::move(record)) {}

 private:
  void Forget() override { selected_ = false; }
  // SELECT of the application, READ RECORD with Le 00, then with the
  // record's length.
  bool IsStep(std::size_t step, const Command& c) const override {
    if (step == 0) {
      return c.ins == kSelect && c.p1 == 0x04 && std::ranges::equal(c.data, aid_);
    }
    return c.ins == kReadRecord && c.p1 == 1;
  }
  std::size_t Steps() const override { return 3; }

  Bytes Execute(const Command& c) override {
    if (c.ins == kSelect) {
      return Select(c);
    }
    if (c.ins == kReadRecord) {
      return ReadRecord(c);
    }
    return Sw(kInsNotSupported);
  }

  Bytes Select(const Command& c) {
    if (c.p1 != 0x04 || !std::ranges::equal(c.data, aid_)) {
      return Sw(kFileNotFound);
    }
    selected_ = true;
    if (c.p2 == 0x0C) {
      return Sw(kOk);  // no response data asked for
    }
    // The file control information would be 6F L 84 L <identifier>.
    return {kBytesAvailable, ShortLength(4 + aid_.size())};
  }

  Bytes ReadRecord(const Command& c) {
    if (!selected_) {
      return Sw(kConditionsNotSatisfied);
    }
    if ((c.p2 & 0x07) != 0x04) {
      return Sw(kWrongP1P2);  // only "record number in P1"
    }
    if (c.p2 >> 3 != sfi_) {
      return Sw(kFileNotFound);
    }
    if (c.p1 != 1) {
      return Sw(kRecordNotFound);
    }
    if (!c.le || !c.data.empty()) {
      return Sw(kWrongLength);
    }
    if (*c.le != record_.size()) {
      return {kWrongLe, ShortLength(record_.size())};
    }
    if (faults().finalStatus) {
      return Bytes(faults().finalStatus->begin(), faults().finalStatus->end());
    }
    return WithSw(record_, kOk);
  }

  Bytes aid_;
  std::uint8_t sfi_;
  Bytes record_;
  bool selected_ = false;
};

}  // namespace

model::Result<std::unique_ptr<Card>> MakeCard(const CardFile& file, const Faults& faults) {
  if (file.cardType == "MHICard") {
    return std::make_unique<MhiCard>(file.record, faults);
  }
  if (file.cardType == "RKSberCard") {
    return std::make_unique<RecordCard>(Bytes{0xA0, 0x00, 0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20},
                                        1, file.record, faults);
  }
  if (file.cardType == "KZNOCard") {
    // FA CD 00 03 57 FF, "SocID", 01.
    return std::make_unique<RecordCard>(
        Bytes{0xFA, 0xCD, 0x00, 0x03, 0x57, 0xFF, 0x53, 0x6F, 0x63, 0x49, 0x44, 0x01}, 2,
        file.record, faults);
  }
  return model::Fail("no virtual card of the type \"" + file.cardType + "\"");
}

std::unique_ptr<Card> MakeUnknownCard(const Faults& faults) {
  return std::make_unique<UnknownCard>(faults);
}

}  // namespace tavro::tools

#include "card_reader/pcsc_context.hpp"

#include <condition_variable>
#include <stop_token>
#include <utility>

#include "os/thread.hpp"

namespace tavro::card_reader {
// What the operation and the waiter's thread share; guarded by `mutex`. One
// job at a time: the operation posts it and waits for `done`, or gives it up
// (`abandoned`), and then the waiter lets its card and context go, and ends.
struct PcscContext::Waiter {
  explicit Waiter(pcsc::Api& pcsc) : api(pcsc) {}

  // The thread's body: jobs until closing.
  void Run();
  bool Abandoned() {
    std::lock_guard lock(mutex);
    return abandoned;
  }

  pcsc::Api& api;
  std::mutex mutex;
  std::condition_variable changed;  // a job posted, closing, or the thread ended
  bool started = false;
  bool closing = false;
  bool ended = false;

  bool posted = false;     // a job waits for the thread
  bool busy = false;       // a job is posted or under way
  bool abandoned = false;  // its operation gave it up; closing too
  pcsc::ContextHandle context{};
  std::string reader;
  bool begin = false;
  std::stop_source done;  // asked to stop once the job's results are in
  std::optional<model::Result<pcsc::Connection>> connection;
  std::optional<model::Result<pcsc::Begun>> begun;
};

void PcscContext::Waiter::Run() {
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [this] { return posted || closing; });
    if (!posted) {
      break;
    }
    posted = false;
    const pcsc::ContextHandle handle = context;
    const std::string name = reader;
    const bool withBegin = begin;
    lock.unlock();
    auto connected = api.Connect(handle, name);
    std::optional<model::Result<pcsc::Begun>> begunNow;
    if (connected && withBegin && !Abandoned()) {
      begunNow = api.BeginTransaction(connected->card);
    }
    lock.lock();
    if (!abandoned) {
      connection = std::move(connected);
      begun = std::move(begunNow);
      busy = false;
      done.request_stop();
      continue;
    }
    // Nobody waits for this any more: what it got goes at once.
    lock.unlock();
    if (connected) {
      if (begunNow && *begunNow && **begunNow == pcsc::Begun::kBegun) {
        (void)api.EndTransaction(connected->card);
      }
      (void)api.Disconnect(connected->card);
    }
    (void)api.ReleaseContext(handle);
    lock.lock();
    busy = false;
  }
  ended = true;
  changed.notify_all();
}

PcscContext::PcscContext(pcsc::Api& api, os::SteadyTime time) : api_(api), time_(std::move(time)) {}

PcscContext::~PcscContext() {
  if (!waiter_) {
    return;
  }
  std::unique_lock lock(waiter_->mutex);
  waiter_->closing = true;
  waiter_->changed.notify_all();
  if (waiter_->started) {
    waiter_->changed.wait(lock, [this] { return waiter_->ended; });
  }
}

model::Status PcscContext::createContext() {
  if (context_) {
    return {};
  }
  auto handle = api_.EstablishContext();
  if (!handle) {
    return std::unexpected(std::move(handle.error()));
  }
  context_.emplace(api_, *handle);
  return {};
}

model::Status PcscContext::updateContext() {
  context_.reset();
  return createContext();
}

model::Result<std::vector<std::string>> PcscContext::listReaders() {
  if (auto created = createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto names = api_.ListReaders(context_->get());
  if (names) {
    return names;
  }
  if (auto renewed = updateContext(); !renewed) {
    return std::unexpected(std::move(renewed.error()));
  }
  return api_.ListReaders(context_->get());
}

model::Result<PcscContext::Connected> PcscContext::connectOnWaiter(
    const std::string& reader, bool begin, std::chrono::steady_clock::time_point deadline) {
  // A reader whose card an earlier operation gave up on is still held: no
  // second thread waits for it.
  bool held = false;
  std::erase_if(abandoned_, [&](const std::shared_ptr<Waiter>& earlier) {
    std::lock_guard lock(earlier->mutex);
    held = held || (earlier->busy && earlier->reader == reader);
    return !earlier->busy;
  });
  if (held) {
    inUse_ = true;
    return model::Fail(std::string(CARD_IN_USE_ERROR));
  }
  if (!waiter_) {
    waiter_ = std::make_shared<Waiter>(api_);
  }
  Waiter& waiter = *waiter_;
  std::stop_source done;
  {
    std::lock_guard lock(waiter.mutex);
    if (!waiter.started) {
      auto started = os::StartThread([shared = waiter_] { shared->Run(); }, os::kSmallThreadStack);
      if (!started) {
        return std::unexpected(std::move(started.error()));
      }
      waiter.started = true;
    }
    waiter.posted = true;
    waiter.busy = true;
    waiter.context = context_->get();
    waiter.reader = reader;
    waiter.begin = begin;
    waiter.done = done;
    waiter.connection.reset();
    waiter.begun.reset();
  }
  waiter.changed.notify_all();
  const std::stop_token answered = done.get_token();
  for (auto now = time_.now(); !answered.stop_requested() && now < deadline; now = time_.now()) {
    time_.sleep(answered, deadline - now);
  }

  std::unique_lock lock(waiter.mutex);
  if (waiter.busy) {
    // The waiter lets the card and this context go once PC/SC answers, and
    // ends; the next operation establishes a new context, and a new waiter.
    waiter.abandoned = true;
    waiter.closing = true;
    lock.unlock();
    abandoned_.push_back(std::move(waiter_));
    context_->HandOn();
    context_.reset();
    inUse_ = true;
    return model::Fail(std::string(CARD_IN_USE_ERROR));
  }
  auto connection = std::move(*waiter.connection);
  auto begun = std::move(waiter.begun);
  lock.unlock();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  if (!begun) {
    return Connected{PcscCard(api_, *connection), pcsc::Begun::kBegun};
  }
  if (!*begun) {
    PcscCard card(api_, *connection);  // disconnected as it goes
    return std::unexpected(std::move(begun->error()));
  }
  const bool transaction = **begun == pcsc::Begun::kBegun;
  return Connected{PcscCard(api_, *connection, transaction), **begun};
}

model::Result<PcscContext::Connected> PcscContext::connect(
    const std::string& reader, bool begin, std::chrono::steady_clock::time_point deadline) {
  // A renewal during an earlier probe may have left no context.
  if (auto created = createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto connected = connectOnWaiter(reader, begin, deadline);
  if (connected || inUse_) {
    return connected;
  }
  if (auto renewed = updateContext(); !renewed) {
    return std::unexpected(std::move(renewed.error()));
  }
  return connectOnWaiter(reader, begin, deadline);
}

model::Result<PcscCard> PcscContext::connectCard(const std::string& reader) {
  inUse_ = false;
  auto connected = connect(reader, false, time_.now() + kCardInUseWait);
  if (!connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return std::move(connected->card);
}

model::Result<card_type::CardDataMap> PcscContext::getData(const std::string& reader) {
  inUse_ = false;
  const auto deadline = time_.now() + kCardInUseWait;
  // A card reset by another program, or swapped, since it was connected is
  // connected anew once; a second refusal means it keeps changing or is gone.
  for (int attempt = 1;; ++attempt) {
    auto connected = connect(reader, true, deadline);
    if (!connected) {
      return std::unexpected(std::move(connected.error()));
    }
    if (connected->begun == pcsc::Begun::kBegun) {
      // The transaction ends, and then the card is disconnected, when
      // `connected` goes, on every way out.
      return card_type::ReadCard(connected->card, lastCardType_);
    }
    if (attempt == 2) {
      const std::uint32_t status =
          connected->begun == pcsc::Begun::kCardReset ? pcsc::kResetCard : pcsc::kRemovedCard;
      return model::Fail(pcsc::StatusText(status, pcsc::LiteMessage(status)));
    }
  }
}

}  // namespace tavro::card_reader

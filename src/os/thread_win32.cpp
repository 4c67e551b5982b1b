#include <memory>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "os/thread.hpp"

namespace tavro::os {
namespace {

using Body = std::move_only_function<void()>;

DWORD WINAPI RunThread(LPVOID arg) {
  const std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return 0;
}

}  // namespace

model::Status StartThread(Body body, std::size_t stackSize) {
  auto owned = std::make_unique<Body>(std::move(body));
  // A reservation, not a commitment: only the pages touched take memory.
  const UniqueHandle thread(::CreateThread(nullptr, stackSize, RunThread, owned.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) {
    return std::unexpected(LastError("CreateThread"));
  }
  owned.release();  // the thread owns it now; closing its handle detaches it
  return {};
}

}  // namespace tavro::os

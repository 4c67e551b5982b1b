/*
 * Starts detached pthreads with a chosen stack size. The body travels on the heap through
 * pthread_create's single void pointer: StartThread owns it until the thread exists, then
 * RunThread does. Each failing step returns an error naming its call.
 */
#include <memory>
#include <pthread.h>

#include "os/error.hpp"
#include "os/thread.hpp"

namespace tavro::os {
namespace {

using Body = std::move_only_function<void()>;

// Has C linkage because pthread_create takes a C function; the unique_ptr destroys the body once
// it has returned.
extern "C" void* RunThread(void* arg) {
  const std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

// Thread attributes, destroyed on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() : rc_(::pthread_attr_init(&attr_)) {}
  ~ThreadAttributes() {
    // Only attributes that were initialized may be destroyed.
    if (rc_ == 0) {
      ::pthread_attr_destroy(&attr_);
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int InitResult() const { return rc_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int rc_;
};

}  // namespace

model::Status StartThread(Body body, std::size_t stackSize) {
  // pthread calls return their error rather than set errno.
  ThreadAttributes attr;
  if (const int rc = attr.InitResult(); rc != 0) {
    return std::unexpected(CallError("pthread_attr_init", rc));
  }
  // Nobody joins the thread, so it must be detached for the system to reclaim its stack when it
  // ends.
  if (const int rc = ::pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED); rc != 0) {
    return std::unexpected(CallError("pthread_attr_setdetachstate", rc));
  }
  // Fails with EINVAL for a size below PTHREAD_STACK_MIN.
  if (const int rc = ::pthread_attr_setstacksize(attr.get(), stackSize); rc != 0) {
    return std::unexpected(CallError("pthread_attr_setstacksize", rc));
  }
  auto owned = std::make_unique<Body>(std::move(body));
  pthread_t thread;
  // The pointer is only lent here, so when the call fails, owned still destroys the body unrun.
  if (const int rc = ::pthread_create(&thread, attr.get(), RunThread, owned.get()); rc != 0) {
    return std::unexpected(CallError("pthread_create", rc));
  }
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace tavro::os

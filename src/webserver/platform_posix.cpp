#include <cerrno>
#include <memory>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include "webserver/platform.hpp"

namespace tavro::webserver::platform {
namespace {

extern "C" void* RunThread(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(
      static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

model::Status StartThread(std::move_only_function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) {
    return model::Fail(std::system_category().message(rc));
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, stackSize);
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, RunThread, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    return model::Fail(std::system_category().message(rc));
  }
  owned.release();  // the thread owns it now
  return {};
}

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void ShutdownSocket(boost::asio::ip::tcp::socket& socket) {
  ::shutdown(socket.native_handle(), SHUT_RDWR);
}

void IgnoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    default:
      return false;
  }
}

bool IsIpv6Unavailable(const boost::system::error_code& ec) {
  return ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL || ec.value() == EPROTONOSUPPORT;
}

}  // namespace tavro::webserver::platform

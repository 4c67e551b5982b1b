// The barcode scanner service as a system service.
#include "config/config.hpp"
#include "main/scanner_device.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::string text = "Barcode scanner extencion";
  tavro::api::Handler& handler = tavro::main::MakeScanner();
  tavro::windows_service::Start({text, text, text}, handler,
                                tavro::config::ProcessArguments(argc, argv), tavro::main::ServeWeb,
                                tavro::windows_service::wrapper::New);
}

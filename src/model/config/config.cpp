#include "model/config/config.hpp"

namespace tavro::model::config {
namespace {

std::string Bool(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string ServerConfig::String() const {
  return "port - " + std::to_string(Port) + ", use ssl - " + Bool(UseSSL) +
         ", certificate file path - " + CertFilePath + ", key file path - " + KeyFilePath +
         ", use ws - " + Bool(UseWs) + ", allowed hosts - [" + AllowedHosts + "]" +
         ", listen address - " + ListenAddress + ", allow any host - " + Bool(AllowAnyHost) +
         ", per session - " + Bool(PerSession) + ", session ports - " +
         std::to_string(SessionPorts);
}

std::string DeviceConfig::String() const {
  return "serial port - " + SerialPort;
}

std::string LogConfig::String() const {
  return "write to file - " + Bool(WriteToFile) + ", log file path - " + LogFilePath +
         ", max size - " + std::to_string(MaxSize) + ", max backups - " +
         std::to_string(MaxBackups) + ", max age - " + std::to_string(MaxAge);
}

std::string Config::String() const {
  return "\nServer config: " + Server.String() + "\nDevice config: " + Device.String() +
         "\nLog config: " + Log.String();
}

}  // namespace tavro::model::config

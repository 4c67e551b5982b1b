#pragma once

#include <cstdint>
#include <string>

namespace tavro::model::config {

// Settings of the web front ("server" in the configuration file).
struct ServerConfig {
  std::int32_t Port = 0;      // "server_port"
  bool UseSSL = false;        // "use_ssl"
  std::string CertFilePath;   // "cert_file_path"
  std::string KeyFilePath;    // "key_file_path"
  bool UseWs = false;         // "use_ws"
  std::string AllowedHosts;   // "allowed_hosts": comma-separated origin hosts, "*" for all
  std::string ListenAddress;  // "listen_address": "localhost", "0.0.0.0", "::" or one address
  bool AllowAnyHost = false;  // "allow_any_host": no Host header check on loopback
  bool PerSession = false;    // "per_session": one instance per user session, serving only its user
  std::int32_t SessionPorts =
      0;  // "session_ports": ports from Port on that per-session instances try

  std::string String() const;
  bool operator==(const ServerConfig&) const = default;
};

// Settings of the device handler ("device").
struct DeviceConfig {
  std::string SerialPort;  // "serial_port"

  std::string String() const;
  bool operator==(const DeviceConfig&) const = default;
};

// Where the log goes ("log").
struct LogConfig {
  bool WriteToFile = false;     // "write_to_file"
  std::string LogFilePath;      // "log_file_path"
  std::int32_t MaxSize = 0;     // "max_size", MiB
  std::int32_t MaxBackups = 0;  // "max_backups"
  std::int32_t MaxAge = 0;      // "max_age", days

  std::string String() const;
  bool operator==(const LogConfig&) const = default;
};

struct Config {
  ServerConfig Server;  // "server"
  DeviceConfig Device;  // "device"
  LogConfig Log;        // "log"

  // The multi-line form written to the log at start-up; it begins with a line break.
  std::string String() const;
  bool operator==(const Config&) const = default;
};

}  // namespace tavro::model::config

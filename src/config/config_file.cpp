#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "model/json_decode.hpp"
#include "os/error.hpp"

namespace tavro::config {
namespace {

using model::config::Config;
using model::json::Member;
using model::json::ObjectSchema;

// Decodes into `config` through a schema whose targets are its fields.
template <typename Decode>
model::Result<Config> WithSchema(Decode decode) {
  Config config;
  auto& server = config.Server;
  auto& log = config.Log;
  const Member serverMembers[] = {
      {"server_port", &server.Port},
      {"use_ssl", &server.UseSSL},
      {"cert_file_path", &server.CertFilePath},
      {"key_file_path", &server.KeyFilePath},
      {"use_ws", &server.UseWs},
      {"allowed_hosts", &server.AllowedHosts},
      {"listen_address", &server.ListenAddress},
      {"allow_any_host", &server.AllowAnyHost},
      {"per_session", &server.PerSession},
      {"session_ports", &server.SessionPorts},
  };
  const Member deviceMembers[] = {{"serial_port", &config.Device.SerialPort}};
  const Member logMembers[] = {
      {"write_to_file", &log.WriteToFile},
      {"log_file_path", &log.LogFilePath},
      {"max_size", &log.MaxSize},
      {"max_backups", &log.MaxBackups},
      {"max_age", &log.MaxAge},
  };
  const ObjectSchema serverSchema{serverMembers};
  const ObjectSchema deviceSchema{deviceMembers};
  const ObjectSchema logSchema{logMembers};
  const Member configMembers[] = {
      {"server", &serverSchema}, {"device", &deviceSchema}, {"log", &logSchema}};
  if (auto decoded = decode(ObjectSchema{configMembers}); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return config;
}

void collectNames(const ObjectSchema& schema, const std::string& prefix,
                  std::vector<std::string>& names) {
  for (const Member& member : schema.members) {
    std::string name = prefix + std::string(member.key);
    names.push_back(name);
    if (const auto* const* nested = std::get_if<const ObjectSchema*>(&member.target)) {
      collectNames(**nested, name + ".", names);
    }
  }
}

}  // namespace

std::vector<std::string> KnownMembers() {
  std::vector<std::string> names;
  (void)WithSchema([&](const ObjectSchema& schema) -> model::Status {
    collectNames(schema, "", names);
    return {};
  });
  return names;
}

void redefineConfig(Config& config) {
  auto& server = config.Server;
  auto& log = config.Log;
  if (server.Port < 1) {
    server.Port = DEFAULT_PORT;
  }
  if (server.CertFilePath.empty()) {
    server.CertFilePath = DEFAULT_CERT_FILE_PATH;
  }
  if (server.KeyFilePath.empty()) {
    server.KeyFilePath = DEFAULT_KEY_FILE_PATH;
  }
  if (server.AllowedHosts.empty()) {
    server.AllowedHosts = DEFAULT_ALLOWED_HOSTS;
  }
  if (server.ListenAddress.empty()) {
    server.ListenAddress = DEFAULT_LISTEN_ADDRESS;
  }
  if (server.SessionPorts < 1) {
    server.SessionPorts = DEFAULT_SESSION_PORTS;
  } else if (server.SessionPorts > MAX_SESSION_PORTS) {
    server.SessionPorts = MAX_SESSION_PORTS;
  }
  if (log.MaxSize == 0) {
    log.MaxSize = DEFAULT_LOG_MAX_SIZE;
  }
  if (log.MaxBackups == 0) {
    log.MaxBackups = DEFAULT_LOG_MAX_BACKUPS;
  }
  if (log.MaxAge == 0) {
    log.MaxAge = DEFAULT_LOG_MAX_AGE;
  }
}

model::Result<Config> DecodeConfig(std::string_view text) {
  return WithSchema(
      [&](const ObjectSchema& schema) { return model::json::DecodeObject(text, schema); });
}

model::Result<Config> ReadConfigFile(const std::string& path) {
  errno = 0;
  std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
  if (!file.is_open()) {
    return std::unexpected(os::ErrnoError("open " + path, ENOENT));
  }
  return WithSchema([&](const ObjectSchema& schema) -> model::Status {
    model::json::ObjectDecoder decoder(schema);
    std::array<char, 4096> buffer;
    // Only as much of the file is read as the first value needs.
    while (true) {
      errno = 0;
      file.read(buffer.data(), buffer.size());
      if (file.bad()) {
        return std::unexpected(os::ErrnoError("read " + path, EIO));
      }
      const auto count = static_cast<std::size_t>(file.gcount());
      if (count == 0) {
        return decoder.Finish();
      }
      auto done = decoder.Write(std::string_view(buffer.data(), count));
      if (!done) {
        return std::unexpected(std::move(done.error()));
      }
      if (*done) {
        return {};
      }
    }
  });
}

}  // namespace tavro::config

// q9-dev-server: the development management server, driven from the command line.
//
//   q9-dev-server --state dev/server-state.json --certs dev/certs [--port 8443] [--http-port 8080]
//                 [--status updated] [--record dev/received.jsonl] [--users users.json]
//                 [--sign-key publisher-private.pem] [--hash-type argon2id|srp-sha256]
//
// A --users record may give "password" (clear text) instead of its verifier: the server then
// fills in "hashType" (the record's own, else --hash-type, else argon2id), "hashMeta", "srpSalt"
// and "srpVerifier". "totp": true gives it a new "totpKey", printed as "totp <username> <key>".
//
// Then type commands on standard input:
//   status <word>            answer later "deviceStatus" requests with <word>
//   push <channel> <json>    send one message to every connected agent
//   drop                     close every connection at once
//   stall on|off             leave new connections without any answer
//   metakey on|off           answer "deviceMetaKey" or stay silent
//   users on|off             answer "user" queries or stay silent
//   serve <file> [<name>]    serve a file over HTTP and print its URL and MD5, with its signature
//                            at <name>.sig: <file>.sig when it exists, else made with --sign-key
//   upgrade <file> <build>   serve a file (and its signature) and push a "deviceUpgrade" offer
//   quit
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dev_server.h"
#include "server_crypto.h"
#include "user_issue.h"

namespace {

int Usage() {
  std::cerr << "usage: q9-dev-server --state FILE --certs DIR [--bind ADDR] [--port N] [--http-port N]\n"
               "                     [--status WORD] [--users FILE] [--record FILE] [--sign-key FILE]\n"
               "                     [--hash-type argon2id|srp-sha256] [--quiet]\n";
  return 2;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The package's detached signature: "<file>.sig" beside it (scripts/package --sign-key writes
// one), else one made with the signing key; empty when there is neither.
std::string SignatureFor(const std::string& path, const std::string& body, const std::string& sign_key_file) {
  std::string beside = ReadWhole(path + ".sig");
  if (!beside.empty() || sign_key_file.empty()) return beside;
  auto signature = q9::tools::SignEd25519(ReadWhole(sign_key_file), body);
  if (!signature.ok()) {
    std::cout << sign_key_file << ": " << signature.error().message() << std::endl;
    return "";
  }
  return *signature;
}

}  // namespace

int main(int argc, char** argv) {
  q9::tools::DevServerOptions options;
  std::string state_file;
  std::string status;
  std::string users_file;
  std::string sign_key_file;
  q9::signin::Method default_method = q9::signin::Method::kArgon2id;
  q9::tools::IssuedTotpKeys totp_keys;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(Usage());
      }
      return argv[++i];
    };
    if (arg == "--state")
      state_file = next();
    else if (arg == "--certs")
      options.cert_dir = next();
    else if (arg == "--bind")
      options.bind_address = next();
    else if (arg == "--port")
      options.port = static_cast<uint16_t>(std::stoi(next()));
    else if (arg == "--http-port")
      options.http_port = static_cast<uint16_t>(std::stoi(next()));
    else if (arg == "--status")
      status = next();
    else if (arg == "--users")
      users_file = next();
    else if (arg == "--record")
      options.record_file = next();
    else if (arg == "--sign-key")
      sign_key_file = next();
    else if (arg == "--hash-type") {
      auto method = q9::signin::ParseMethod(next());
      if (!method.ok()) {
        std::cerr << method.error().message() << "\n";
        return Usage();
      }
      default_method = *method;
    } else if (arg == "--quiet")
      options.verbose = false;
    else
      return Usage();
  }
  if (state_file.empty() || options.cert_dir.empty()) return Usage();
  auto device = q9::tools::LoadDeviceRecord(state_file);
  if (!device.ok()) {
    std::cerr << device.error().message() << "\n";
    return 1;
  }
  options.device = *device;
  if (!status.empty()) options.device.device_status = status;
  if (!users_file.empty()) {
    std::ifstream in(users_file);
    auto users = nlohmann::ordered_json::parse(in, nullptr, false);
    if (!users.is_array()) {
      std::cerr << users_file << ": expected a JSON array of user records\n";
      return 1;
    }
    auto issued = q9::tools::IssueUsers(users, default_method, &totp_keys);
    if (!issued.ok()) {
      std::cerr << users_file << ": " << issued.error().message() << "\n";
      return 1;
    }
    options.device.users = *issued;
  }
  auto server = q9::tools::DevServer::Start(options);
  if (!server.ok()) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  auto& s = **server;
  std::cout << "port " << s.port() << "\nhttp_port " << s.http_port() << "\nca " << s.ca_file() << std::endl;
  for (const auto& [username, key] : totp_keys) std::cout << "totp " << username << " " << key << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit" || cmd == "exit") break;
    if (cmd == "status") {
      std::string word;
      words >> word;
      s.SetDeviceStatus(word);
      std::cout << "deviceStatus answers now \"" << word << "\"" << std::endl;
    } else if (cmd == "push") {
      std::string channel;
      words >> channel;
      std::string data;
      std::getline(words, data);
      size_t start = data.find_first_not_of(' ');
      data = start == std::string::npos ? "{}" : data.substr(start);
      std::cout << "sent to " << s.Push(channel, data) << " connection(s)" << std::endl;
    } else if (cmd == "drop") {
      s.DropAll();
    } else if (cmd == "stall" || cmd == "metakey" || cmd == "users") {
      std::string on;
      words >> on;
      if (cmd == "stall") {
        s.SetStall(on == "on");
      } else if (cmd == "metakey") {
        s.SetAnswerMetaKey(on != "off");
      } else {
        s.SetAnswerUsers(on != "off");
      }
    } else if (cmd == "serve" || cmd == "upgrade") {
      std::string path;
      std::string extra;
      words >> path >> extra;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::cout << "cannot read " << path << std::endl;
        continue;
      }
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string md5 = q9::tools::Md5Hex(body);
      std::string name = cmd == "serve" && !extra.empty() ? extra : path.substr(path.find_last_of('/') + 1);
      std::string signature = SignatureFor(path, body, sign_key_file);
      if (signature.empty()) {
        std::cout << "no signature for " << path << ": the agent will refuse it" << std::endl;
      } else {
        std::cout << s.ServeFile(name + ".sig", signature) << " signature" << std::endl;
      }
      std::string url = s.ServeFile(name, body);
      std::cout << url << " md5 " << md5 << std::endl;
      if (cmd == "upgrade") {
        nlohmann::ordered_json offer{{"major", "1"},          {"minor", "0"}, {"hotfix", "0"},
                                     {"build_number", extra}, {"url", url},   {"checksum", md5}};
        std::cout << "sent to " << s.Push("deviceUpgrade", offer.dump()) << " connection(s)" << std::endl;
      }
    } else {
      std::cout << "commands: status, push, drop, stall, metakey, users, serve, upgrade, quit" << std::endl;
    }
  }
  s.Stop();
  return 0;
}

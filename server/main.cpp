// klq-server: the reference server of the KL&Q client.
//
//   klq-server serve --data DIR --listen 127.0.0.1:PORT [--admin-token-file FILE]
//   klq-server user add NAME --data DIR            (password on standard input)
//   klq-server token NAME --data DIR [--name COMPUTER] [--os TEXT]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/core.h"
#include "server/server.h"

namespace {

using klq::server::Core;

int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  klq-server serve --data DIR --listen 127.0.0.1:PORT [--admin-token-file FILE]\n"
               "  klq-server user add NAME --data DIR   (password on standard input)\n"
               "  klq-server token NAME --data DIR [--name COMPUTER] [--os TEXT]\n");
  return 2;
}

// Splits arguments into positional ones and --flag values.
bool Parse(int argc, char** argv, int from, std::vector<std::string>& pos, std::map<std::string, std::string>& flags) {
  for (int i = from; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) return false;
      flags[a.substr(2)] = argv[++i];
    } else {
      pos.push_back(a);
    }
  }
  return true;
}

int Report(const klq::base::Error& err) {
  std::fprintf(stderr, "klq-server: %s\n", err.Message().c_str());
  return 1;
}

int Serve(std::map<std::string, std::string>& flags) {
  if (!flags.count("data") || !flags.count("listen")) return Usage();
  klq::server::Options opt;
  opt.data = flags["data"];
  opt.listen = flags["listen"];
  if (flags.count("admin-token-file")) {
    std::ifstream in(flags["admin-token-file"]);
    std::string token;
    if (!in || !std::getline(in, token)) {
      std::fprintf(stderr, "klq-server: cannot read %s\n", flags["admin-token-file"].c_str());
      return 1;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.empty()) {
      std::fprintf(stderr, "klq-server: the admin token file is empty\n");
      return 1;
    }
    opt.admin_token = token;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask
  signal(SIGPIPE, SIG_IGN);
  auto srv = klq::server::Server::Start(opt);
  if (!srv) return Report(srv.error());
  std::printf("klq-server: listening on %s\n", (*srv)->Base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  if (auto err = (*srv)->Stop()) return Report(err);
  return 0;
}

int UserAdd(const std::string& name, std::map<std::string, std::string>& flags) {
  if (!flags.count("data")) return Usage();
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::fprintf(stderr, "klq-server: give the password on standard input\n");
    return 1;
  }
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "klq-server: the password is empty\n");
    return 1;
  }
  auto core = Core::Open(flags["data"]);
  if (!core) return Report(core.error());
  auto u = (*core)->AddUser(name, password);
  if (!u) return Report(u.error());
  return 0;
}

int Token(const std::string& name, std::map<std::string, std::string>& flags) {
  if (!flags.count("data")) return Usage();
  auto core = Core::Open(flags["data"]);
  if (!core) return Report(core.error());
  auto u = (*core)->UserByLogin(name);
  if (!u) return Report(u.error());
  auto d = (*core)->NewDevice(u->id, flags.count("name") ? flags["name"] : "script",
                              flags.count("os") ? flags["os"] : "");
  if (!d) return Report(d.error());
  std::printf("%s\n", d->second.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  if (!Parse(argc, argv, 2, pos, flags)) return Usage();
  if (cmd == "serve" && pos.empty()) return Serve(flags);
  if (cmd == "user" && pos.size() == 2 && pos[0] == "add") return UserAdd(pos[1], flags);
  if (cmd == "token" && pos.size() == 1) return Token(pos[0], flags);
  return Usage();
}

// The klq-server program: its command lines, as scripts and tests use them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the program with the arguments; its standard input gets `input`, its output a pipe.
Child Spawn(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    std::string bin = KLQ_SERVER_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  return {pid, out[0]};
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int Wait(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
  Child c = Spawn(args, input);
  std::string all, line;
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  return {Wait(c), all};
}

TEST(ServerProgram, UsersTokensAndServe) {
  std::string dir = TempDir();
  auto [added, _] = RunProgram({"user", "add", "dana", "--data", dir}, "Very-Distinct-Password-42\n");
  ASSERT_EQ(added, 0);
  EXPECT_NE(RunProgram({"user", "add", "dana", "--data", dir}, "again\n").first, 0);  // the login is taken
  EXPECT_NE(RunProgram({"user", "add", "erin", "--data", dir}, "").first, 0);       // no password given
  auto [rc, out] = RunProgram({"token", "dana", "--data", dir, "--name", "DESKTOP-1", "--os", "Windows 10"});
  ASSERT_EQ(rc, 0);
  std::string token = out.substr(0, out.find('\n'));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(RunProgram({"token", "nobody", "--data", dir}).first, 0);
  EXPECT_EQ(RunProgram({"serve", "--data", dir}).first, 2);  // --listen is required

  {
    std::ifstream db(dir + "/klq.db", std::ios::binary);
    std::stringstream bytes;
    bytes << db.rdbuf();
    std::ifstream wal(dir + "/klq.db-wal", std::ios::binary);
    if (wal) bytes << wal.rdbuf();
    EXPECT_EQ(bytes.str().find("Very-Distinct-Password-42"), std::string::npos);
    EXPECT_EQ(bytes.str().find(token), std::string::npos);
  }

  std::ofstream(dir + "/admin") << "the-admin-token\n";
  Child srv = Spawn({"serve", "--data", dir, "--listen", "127.0.0.1:0", "--admin-token-file", dir + "/admin"}, "");
  std::string line = ReadLine(srv.out);
  size_t at = line.find("http://");
  ASSERT_NE(at, std::string::npos) << line;
  std::string base = line.substr(at);
  Http http(base, token);
  Json d = http.Get("/api/device").json();
  EXPECT_EQ(d["login"], "dana");
  EXPECT_EQ(d["name"], "DESKTOP-1");
  Http admin(base, "the-admin-token");
  EXPECT_EQ(admin.Post("/admin/put", {}, {{"login", "dana"}, {"path", "x.txt"}, {"text", "x"}}).status, 200);
  kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace klq::server::testing

// The klq-server program: its command lines, as scripts and tests use them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/url.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the program with the arguments; its standard input gets `input`, its output (and with
// errors, its error output too) a pipe.
Child Spawn(const std::vector<std::string>& args, const std::string& input, bool errors = false) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (errors) dup2(out[1], 2);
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

// The exit code and everything the program wrote, errors included.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
  Child c = Spawn(args, input, true);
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

// Starts `serve` on a free port; returns the child and its base address.
std::pair<Child, std::string> Serve(const std::string& dir) {
  Child srv = Spawn({"serve", "--data", dir, "--listen", "127.0.0.1:0"}, "");
  std::string line = ReadLine(srv.out);
  size_t at = line.find("http://");
  return {srv, at == std::string::npos ? "" : line.substr(at)};
}

// Adds the account dana to the data folder and returns a device token of hers ("" on failure).
std::string NewAccount(const std::string& dir) {
  if (RunProgram({"user", "add", "dana", "--data", dir}, "pw\n").first != 0) return "";
  auto [rc, out] = RunProgram({"token", "dana", "--data", dir});
  return rc == 0 ? out.substr(0, out.find('\n')) : "";
}

// A connected socket to the server at base.
int Dial(const std::string& base) {
  auto url = base::ParseURL(base);
  if (!url) return -1;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(url->port)));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

TEST(ServerProgram, KilledMidUploadKeepsWhatWasCommitted) {
  std::string dir = TempDir();
  const std::string token = NewAccount(dir);
  ASSERT_FALSE(token.empty());
  auto [srv, base] = Serve(dir);
  ASSERT_FALSE(base.empty());
  Http http(base, token);
  net::Headers bin{{"Content-Type", "application/octet-stream"}};
  ASSERT_EQ(http.Do("POST", "/api/upload", Q({{"path", "kept.txt"}}), "committed", bin).status, 200);

  // An upload of 64 MiB of which only the first megabyte arrives before the server dies.
  int sock = Dial(base);
  ASSERT_GE(sock, 0);
  std::string head = "POST /api/upload?path=kept.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: 67108864\r\n\r\n";
  ASSERT_EQ(write(sock, head.data(), head.size()), ssize_t(head.size()));
  std::string mb(1 << 20, 'z');
  ASSERT_EQ(write(sock, mb.data(), mb.size()), ssize_t(mb.size()));
  // The server has taken the request in once its temporary file appears.
  for (int i = 0; i < 100000; i++) {
    bool started = false;
    for (auto& e : std::filesystem::directory_iterator(dir + "/tmp")) started = started || e.is_regular_file();
    if (started) break;
    sched_yield();
  }
  kill(srv.pid, SIGKILL);
  Wait(srv);
  close(sock);

  auto [again, base2] = Serve(dir);
  ASSERT_FALSE(base2.empty());
  http.SetBase(base2);
  EXPECT_EQ(http.Get("/api/download", Q({{"path", "kept.txt"}})).body, "committed");
  Json list = http.Get("/api/files", Q({{"path", ""}})).json();
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["size"], 9);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp"));  // the half-received body is gone
  kill(again.pid, SIGTERM);
  EXPECT_EQ(Wait(again), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool AnyFile(const std::string& dir) {
  for (auto& e : std::filesystem::directory_iterator(dir)) if (e.is_regular_file()) return true;
  return false;
}

// Administrative commands open the data folder beside a running server, which has uploads in
// flight: the body on its way and a blob no item names yet are both left alone. Only a serving
// process clears such leftovers, and only one serves a folder at a time.
TEST(ServerProgram, AdministrativeCommandsBesideAServerLoseNothing) {
  std::string dir = TempDir();
  const std::string token = NewAccount(dir);
  ASSERT_FALSE(token.empty());
  auto [srv, base] = Serve(dir);
  ASSERT_FALSE(base.empty());

  // A blob between its arrival and the commit that names it.
  const std::string pending = std::string(64, 'a');
  std::filesystem::create_directories(dir + "/blobs/aa");
  std::ofstream(dir + "/blobs/aa/" + pending) << "arrived";

  const std::string body(2 << 20, 'q');
  int sock = Dial(base);
  ASSERT_GE(sock, 0);
  std::string head = "POST /api/upload?path=big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(write(sock, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(write(sock, body.data(), body.size() / 2), ssize_t(body.size() / 2));
  while (!AnyFile(dir + "/tmp")) sched_yield();  // the server is receiving it

  EXPECT_EQ(RunProgram({"token", "dana", "--data", dir}).first, 0);
  EXPECT_EQ(RunProgram({"user", "add", "erin", "--data", dir}, "pw\n").first, 0);
  auto [second, said] = RunProgram({"serve", "--data", dir, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second, 1);
  EXPECT_NE(said.find("served by another klq-server"), std::string::npos) << said;

  ASSERT_EQ(write(sock, body.data() + body.size() / 2, body.size() - body.size() / 2),
            ssize_t(body.size() - body.size() / 2));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("\r\n\r\n") == std::string::npos && (n = read(sock, buf, sizeof buf)) > 0)
    answer.append(buf, size_t(n));
  close(sock);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  Http http(base, token);
  EXPECT_TRUE(http.Get("/api/download", Q({{"path", "big.bin"}})).body == body);
  EXPECT_TRUE(std::filesystem::exists(dir + "/blobs/aa/" + pending));

  kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv), 0);
  // The next serving process takes the leftover away, and keeps what items name.
  auto [again, base2] = Serve(dir);
  ASSERT_FALSE(base2.empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/blobs/aa/" + pending));
  http.SetBase(base2);
  EXPECT_TRUE(http.Get("/api/download", Q({{"path", "big.bin"}})).body == body);
  kill(again.pid, SIGTERM);
  EXPECT_EQ(Wait(again), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// What an operator types, and what the program answers and exits with.
TEST(ServerProgram, CommandLineAndExitCodes) {
  std::string dir = TempDir();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "klq-server backup --data DIR --to DEST"},
      {{"serve", "--help"}, 0, "Exit codes:"},
      {{"--version"}, 0, "klq-server 0."},
      {{}, 2, "usage:"},
      {{"frobnicate"}, 2, "usage:"},
      {{"serve", "--data", dir}, 2, "usage:"},
      {{"token", "dana", "--data", dir, "--colour", "red"}, 2, "usage:"},
      {{"backup", "--data", dir}, 2, "usage:"},
      {{"token", "nobody", "--data", dir}, 1, "klq-server: 404: no such user"},
      {{"serve", "--data", dir, "--listen", "127.0.0.1:0", "--admin-token-file", dir + "/none"}, 1, "cannot read"},
  };
  for (const auto& c : cases) {
    auto [code, said] = RunProgram(c.args);
    EXPECT_EQ(code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_NE(said.find(c.says), std::string::npos) << ::testing::PrintToString(c.args) << said;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// An online backup, taken while files change, restores exactly the files of its moment; the data
// folder and the backup are readable by their owner only.
TEST(ServerProgram, BackupWhileServingRestores) {
  std::string dir = TempDir(), bak = dir + "-backup";
  const std::string token = NewAccount(dir);
  ASSERT_FALSE(token.empty());
  auto [srv, base] = Serve(dir);
  ASSERT_FALSE(base.empty());
  Http http(base, token);
  net::Headers bin{{"Content-Type", "application/octet-stream"}};
  ASSERT_EQ(http.Do("POST", "/api/upload", Q({{"path", "a.txt"}}), "first", bin).status, 200);
  ASSERT_EQ(http.Do("POST", "/api/upload", Q({{"path", "b.txt"}}), "second", bin).status, 200);
  const std::string cursor = http.Get("/api/sync/changes").json().value("cursor", "");
  ASSERT_FALSE(cursor.empty());
  auto [rc, said] = RunProgram({"backup", "--data", dir, "--to", bak});
  ASSERT_EQ(rc, 0) << said;
  ASSERT_EQ(http.Do("POST", "/api/upload", Q({{"path", "c.txt"}}), "after", bin).status, 200);
  ASSERT_EQ(http.Post("/api/trash", {}, {{"path", "a.txt"}}).status, 200);
  ASSERT_EQ(RunProgram({"backup", "--data", dir, "--to", bak + "-2"}).first, 0);

  for (const auto& f : {dir + "/klq.db", dir + "/blobs", bak + "/klq.db", bak + "/blobs"}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/blobs")) {
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
  kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv), 0);

  struct Want {
    std::string folder;
    std::map<std::string, std::string> files;
  } wants[] = {{bak, {{"a.txt", "first"}, {"b.txt", "second"}}}, {bak + "-2", {{"b.txt", "second"}, {"c.txt", "after"}}}};
  for (const auto& want : wants) {
    auto [again, base2] = Serve(want.folder);
    ASSERT_FALSE(base2.empty());
    http.SetBase(base2);
    Json list = http.Get("/api/files", Q({{"path", ""}})).json();
    std::map<std::string, std::string> got;
    for (const auto& e : list["entries"]) {
      const std::string name = e["name"];
      got[name] = http.Get("/api/download", Q({{"path", name}})).body;
    }
    EXPECT_EQ(got, want.files) << want.folder;
    // A device read further than the backup went: it reads its sections anew.
    EXPECT_EQ(http.Get("/api/sync/changes", Q({{"cursor", cursor}})).status, 410);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(Wait(again), 0);
  }
  std::error_code ec;
  for (const auto& d : {dir, bak, bak + "-2"}) std::filesystem::remove_all(d, ec);
}

}  // namespace
}  // namespace klq::server::testing

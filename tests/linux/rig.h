// The engine over a real FUSE mount of the folder, against klq-server in the test process. Programs
// (cp, mv, rm, cat, sh) work in the mount as a user's would; passes run when the test says.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/hash.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "linux/folder.h"
#include "linux/mount.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/test_server.h"

namespace klq::linux::testing {

namespace fs = std::filesystem;

inline const std::string M = "Мои файлы";
inline const std::string S = "Общие папки";
inline const std::string I = "Доступные мне";

// A shell word in single quotes.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why FUSE mounts cannot be tested here, or "" when they can: /dev/fuse opens and a mount works.
inline std::string noMounts() {
  static const std::string why = [] {
    if (std::string u = Unavailable(); !u.empty()) return u;
    fs::path d = fs::temp_directory_path() / ("klq-probe-" + std::to_string(::getpid()));
    std::string reason;
    auto f = Folder::Open((d / "cache").string(), "");
    if (!f) return f.error().Message();
    if (Error err = Prepare((d / "mnt").string())) {
      reason = err.Message();
    } else if (auto m = Mount::Start(*f, (d / "mnt").string()); !m) {
      reason = m.error().Message();
    } else if (Error err = (*m)->Stop()) {
      reason = err.Message();
    }
    std::error_code ec;
    fs::remove_all(d, ec);
    return reason;
  }();
  return why;
}

class MountRig : public ::testing::Test {
 protected:
  fs::path dir;
  std::string mnt;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<dc::API> api;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<dc::Engine> e;
  std::unique_ptr<Mount> mount;

  void SetUp() override {
    if (std::string why = noMounts(); !why.empty()) GTEST_SKIP() << "FUSE mounts do not work here: " << why;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-fuse-", dir, srv, token));
    api = std::make_shared<dc::API>();
    api->Base = srv->Base();
    api->Token = token;
    api->HTTP = dc::NewHTTP();
    mnt = (dir / "mnt").string();
    open();
    ASSERT_FALSE(Prepare(mnt));
    auto m = Mount::Start(folder, mnt);
    ASSERT_TRUE(m) << m.error().Message();
    mount = std::move(*m);
  }
  void TearDown() override {
    stop();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    srv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The folder and an engine over the saved state, as a run starts them.
  void open() {
    auto f = Folder::Open((dir / "cache").string(), (dir / "places.db").string());
    ASSERT_TRUE(f) << f.error().Message();
    folder = *f;
    e = dc::NewEngine(api, folder, (dir / "state.json").string());
    e->Host = "DESKTOP-7";
    e->NameBytes = kNameBytes;
    folder->connect(e);
    e->Verify();
  }
  // The folder, the engine and the mount again after stop(), as the next run starts them.
  void restart() {
    open();
    auto m = Mount::Start(folder, mnt);
    ASSERT_TRUE(m) << m.error().Message();
    mount = std::move(*m);
  }
  void stop() {
    if (mount) {
      EXPECT_FALSE(mount->Stop());
    }
    mount.reset();
    if (folder) folder->disconnect();
    if (e) (void)e->Save();  // a test that stops the engine checks its own saves
    e.reset();
    folder.reset();
  }

  dc::Report sync() {
    auto [rep, err] = e->Sync(base::Context());
    folder->passed();  // as the program does after each pass
    EXPECT_FALSE(err) << err.Message();
    return rep;
  }
  // Passes until nothing more happens; the reports' failures joined.
  std::string settle() {
    std::string failed;
    for (int i = 0; i < 8; i++) {
      auto r = sync();
      if (r.Failed) failed += r.Err.Message() + "; ";
      if (r.Changed == 0 && r.Sent == 0 && !r.Waiting && !e->Due()) return failed;
    }
    ADD_FAILURE() << "the engine does not settle";
    return failed;
  }
  void ready() {
    EXPECT_EQ(settle(), "");
    if (auto [paths, answer] = e->FirstFiles(); answer) answer(true);
  }

  // --- programs in the mount ---
  // Runs a shell command in the mount; its exit status, once the kernel has released the files it
  // opened (what it changed is reported to the engine then).
  int sh(const std::string& cmd) {
    std::string line = "cd " + q(mnt) + " && ( " + cmd + " ) 2>/dev/null";
    const size_t open = folder->openFiles();
    int r = std::system(line.c_str());
    EXPECT_TRUE(klq::testing::eventually([&] { return folder->openFiles() <= open; })) << "files left open";
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  }
  // What a shell command in the mount prints, once the kernel has released the files it opened.
  std::string out(const std::string& cmd) {
    std::string line = "cd " + q(mnt) + " && ( " + cmd + " ) 2>/dev/null";
    const size_t open = folder->openFiles();
    std::string text;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) text.append(buf, n);
      (void)::pclose(p);
    }
    EXPECT_TRUE(klq::testing::eventually([&] { return folder->openFiles() <= open; })) << "files left open";
    return text;
  }
  // A file outside the folder, for programs to copy in.
  std::string outside(const std::string& name, const std::string& data) {
    std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // The folder's own word on a path: "in-sync online", "changed here pinned", "local", ...
  std::string state(const std::string& path) {
    char buf[256];
    ssize_t n = ::getxattr((mnt + "/" + path).c_str(), "user.klq.state", buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, size_t(n));
  }
  int64_t hits(const std::string& method, const std::string& path) { return srv->Hits(method, path); }
  int64_t downloads() { return hits("GET", "/api/download"); }

  // The content hash of a file of ann's on the server (path starts with the section's name), or
  // "<none>".
  std::string onServer(const std::string& path) {
    auto roots = api->Roots(base::Context());
    if (!roots) return "<error>";
    for (auto& r : *roots) {
      if (!path.starts_with(r.Name + "/")) continue;
      std::string rest = path.substr(r.Name.size() + 1);
      size_t cut = rest.rfind('/');
      auto kids = api->List(base::Context(), r, cut == std::string::npos ? "" : rest.substr(0, cut));
      if (!kids) return "<none>";
      for (auto& c : *kids)
        if (c.Name == rest.substr(cut + 1)) return c.Hash.str();
    }
    return "<none>";
  }
  static std::string hashOf(const std::string& data) { return base::Sha256Hex(data); }
};

}  // namespace klq::linux::testing

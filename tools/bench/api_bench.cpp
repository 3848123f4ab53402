// The server API client's transfers on their own, for api_transfer.sh to pair with curl:
//
//   api_bench upload BASE TOKEN FILE NAME   sends FILE as NAME in the user's own section through
//                                           API::Upload (a resumable session of 8 MiB chunks for
//                                           a large file, hashed as it is read)
//   api_bench download BASE TOKEN NAME      reads NAME whole through API::Download, keeping nothing
//
// Each prints "<bytes> <content hash>" once the transfer is through; the script times the process.
#include <fcntl.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "deskclient/api.h"
#include "realfile.h"

namespace klq::dc {
namespace {

Result<Root> own(const API& api) {
  KLQ_TRY_ASSIGN(auto roots, api.Roots(Context::Background()));
  for (auto& r : roots)
    if (r.Share.empty() && r.Link.empty() && r.Disk.empty()) return r;
  return base::Fail(base::New("the server named no section of the user's own"));
}

int fail(const Error& err) {
  std::fprintf(stderr, "api_bench: %s\n", err.Message().c_str());
  return 1;
}

int sendFile(const API& api, const Root& root, const std::string& file, const std::string& name) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::Errorf("open %s failed", file));
  RealFile f(fd);
  auto st = f.Now();
  if (!st) return fail(st.error());
  uploadRun run;
  run.Session.Size = st->size;
  run.Session.MTime = st->mtime;
  std::random_device rd;
  std::string id(16, '\0');
  for (auto& c : id) c = char(rd());
  run.Session.ID = base::HexEncode(id);
  auto c = api.Upload(Context::Background(), root, name, f, st->size, run, expect{.fresh = true}, [] { return Error(); });
  if (!c) return fail(c.error());
  if (!*c || (*c)->Hash.str() != run.Hash) return fail(base::New("the server did not make the file sent"));
  std::printf("%lld %s\n", static_cast<long long>(st->size), run.Hash.c_str());
  return 0;
}

int readFile(const API& api, const Root& root, const std::string& name) {
  auto list = api.List(Context::Background(), root, "");
  if (!list) return fail(list.error());
  const Change* want = nullptr;
  for (auto& c : *list)
    if (c.Name == name && !c.Dir) want = &c;
  if (!want) return fail(base::Errorf("%s is not on the server", name));
  auto body = api.Download(Context::Background(), root, name, *want, 0, want->Size);
  if (!body) return fail(body.error());
  // Read as the provider and klq-sync read: 1 MiB at a time.
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  for (;;) {
    auto n = (*body)->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += int64_t(*n);
  }
  (*body)->Close();
  std::printf("%lld %s\n", static_cast<long long>(got), want->Hash.str().c_str());
  return got == want->Size ? 0 : 1;
}

}  // namespace
}  // namespace klq::dc

int main(int argc, char** argv) {
  using namespace klq::dc;
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "upload" && argc == 6) || (mode == "download" && argc == 5))) {
    std::fprintf(stderr, "usage: api_bench upload BASE TOKEN FILE NAME | api_bench download BASE TOKEN NAME\n");
    return 2;
  }
  API api;
  api.Base = argv[2];
  api.Token = argv[3];
  api.HTTP = NewHTTP();
  auto root = own(api);
  if (!root) return fail(root.error());
  return mode == "upload" ? sendFile(api, *root, argv[4], argv[5]) : readFile(api, *root, argv[4]);
}

// One hydration through winsys::Real over the stand-in cldapi.dll, under wine: the engine places
// the server's files as placeholders (real files on wine's disk), then a program reads the one
// named, and under the FULL policy the provider fetches it all from the server into the file.
// Prints "<bytes per second> <bytes>" like curl's -w. --check compares the file's content with
// the server's hash afterwards; --http only downloads the file with the program's HTTP client (what
// wine's WinHTTP alone reaches).
//
//   standin_hydrate_bench BASE TOKEN NAME [--check | --http]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/hash.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "provider/disk.h"
#include "standin/standin.h"
#include "winsys/real.h"

#include <windows.h>

using namespace klq;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: standin_hydrate_bench BASE TOKEN NAME [--check]\n");
    return 2;
  }
  bool check = argc > 4 && std::strcmp(argv[4], "--check") == 0;
  if (argc > 4 && std::strcmp(argv[4], "--http") == 0) {
    auto http = dc::NewHTTP();
    auto t0 = std::chrono::steady_clock::now();
    auto resp = http->Send(base::Context::Background(),
                           {.url = std::string(argv[1]) + "/api/download?path=" + argv[3],
                            .headers = {{"Authorization", std::string("Bearer ") + argv[2]}}});
    if (!resp) return std::fprintf(stderr, "download: %s\n", resp.error().Message().c_str()), 1;
    std::string buf(1 << 20, '\0');
    long long total = 0;
    for (;;) {
      auto n = resp->body->Read(buf);
      if (!n) return std::fprintf(stderr, "download: %s\n", n.error().Message().c_str()), 1;
      if (*n == 0) break;
      total += static_cast<long long>(*n);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.0f %lld\n", double(total) / secs, total);
    return 0;
  }
  HMODULE m = ::LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto read = m ? reinterpret_cast<winsys::standin::ReadFn>(reinterpret_cast<void*>(::GetProcAddress(m, "StandinRead")))
                : nullptr;
  if (!read) return std::fprintf(stderr, "no stand-in cldapi.dll in the system folder\n"), 1;
  auto api = std::make_shared<dc::API>();
  api->Base = argv[1];
  api->Token = argv[2];
  api->HTTP = dc::NewHTTP();
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  std::wstring wroot = std::wstring(tmp) + L"klq-bench-" + std::to_wstring(::GetCurrentProcessId());
  const std::string root = base::ToUtf8(std::u16string(wroot.begin(), wroot.end()));
  const std::string rel = "Мои файлы/" + std::string(argv[3]);

  auto sys = winsys::NewReal();
  auto d = provider::disk::newDisk(sys, root);
  std::shared_ptr<dc::Engine> e = dc::NewEngine(api, d, "");
  if (auto err = d->registerRoot()) return std::fprintf(stderr, "register: %s\n", err.Message().c_str()), 1;
  if (auto err = d->connect(e))
    return std::fprintf(stderr, "connect: %s\n", err.Message().c_str()), 1;
  e->Verify();
  auto [rep, err] = e->Sync(base::Context());
  if (err || rep.Failed) return std::fprintf(stderr, "sync: %s\n", (err ? err : rep.Err).Message().c_str()), 1;
  auto key = e->At(rel);
  auto where = key ? dc::EngineSeam::where(*e, *key) : std::nullopt;
  if (!where) return std::fprintf(stderr, "the engine did not place %s\n", rel.c_str()), 1;
  std::u16string path = base::ToUtf16(d->full(rel));

  auto t0 = std::chrono::steady_clock::now();
  DWORD rc = read(path.c_str());
  auto t1 = std::chrono::steady_clock::now();
  if (rc) return std::fprintf(stderr, "read: error %lu\n", static_cast<unsigned long>(rc)), 1;
  HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  ::GetFileSizeEx(h, &size);
  if (check) {
    base::Sha256 sum;
    std::string buf(1 << 20, '\0');
    ::DWORD n = 0;
    while (::ReadFile(h, buf.data(), DWORD(buf.size()), &n, nullptr) && n) sum.Update(buf.data(), n);
    if (base::HexDigest(sum.Final()) != where->Ent.Hash.str())
      return std::fprintf(stderr, "the content is not the server's\n"), 1;
  }
  ::CloseHandle(h);
  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%.0f %lld\n", double(size.QuadPart) / secs, static_cast<long long>(size.QuadPart));
  std::fflush(stdout);
  d->disconnect();
  d->wait();
  (void)sys->CfUnregisterSyncRoot(base::ToUtf16(root).c_str());
  ::DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str()));
  return 0;
}

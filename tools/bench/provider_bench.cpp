// One hydration through the provider on the simulated volume: the engine places the server's
// files as placeholders, then a program reads the first byte of the one named, and the platform,
// whose FULL policy completes a read only once the whole file is here, has the provider fetch it
// all from the server. Prints "<bytes per second> <bytes>" like curl's -w.
//
// The volume keeps no bytes, as curl -o /dev/null keeps none: the provider's work is measured,
// not the page faults of a gigabyte of fresh memory. --check keeps them and compares the
// content's SHA-256 with the server's; --counters prints the volume calls of one idle sync pass
// and of the hydration.
//
//   provider_bench BASE TOKEN NAME [--check | --counters]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/hash.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "provider/disk.h"
#include "winsys/sim/sim.h"

using namespace klq;

namespace {

// Waits until the provider's own tasks (the watcher and keepers) make no more calls.
void quiet(winsys::Sim& sim) {
  uint64_t last = sim.TotalCalls();
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t now = sim.TotalCalls();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
}

void print(const char* what, winsys::Sim& sim) {
  std::printf("%s:", what);
  uint64_t total = 0;
  for (auto& [fn, n] : sim.Calls()) {
    std::printf(" %s=%llu", fn.c_str(), static_cast<unsigned long long>(n));
    total += n;
  }
  std::printf(" (total %llu)\n", static_cast<unsigned long long>(total));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: provider_bench BASE TOKEN NAME [--counters]\n");
    return 2;
  }
  bool counters = argc > 4 && std::strcmp(argv[4], "--counters") == 0;
  bool check = argc > 4 && std::strcmp(argv[4], "--check") == 0;
  auto api = std::make_shared<dc::API>();
  api->Base = argv[1];
  api->Token = argv[2];
  api->HTTP = dc::NewHTTP();
  const std::string root = "C:\\Users\\bench\\KL&Q";
  const std::string rel = "Мои файлы/" + std::string(argv[3]);

  auto sim = std::make_shared<winsys::Sim>();
  sim->DiscardContent(!check);
  auto d = provider::disk::newDisk(sim, root);
  std::shared_ptr<dc::Engine> e = dc::NewEngine(api, d, "");
  if (auto err = d->registerRoot()) return std::fprintf(stderr, "register: %s\n", err.Message().c_str()), 1;
  if (auto err = d->connect(e))
    return std::fprintf(stderr, "connect: %s\n", err.Message().c_str()), 1;
  (void)sim->WaitWatching();
  e->Verify();
  auto [rep, err] = e->Sync(base::Context());
  if (err || rep.Failed) return std::fprintf(stderr, "sync: %s\n", (err ? err : rep.Err).Message().c_str()), 1;
  quiet(*sim);
  if (counters) {
    // A second pass has nothing to do.
    sim->ResetCalls();
    auto [idle, ierr] = e->Sync(base::Context());
    (void)idle;
    if (ierr) return std::fprintf(stderr, "sync: %s\n", ierr.Message().c_str()), 1;
    quiet(*sim);
    print("idle pass", *sim);
  }

  std::string path = d->full(rel);
  auto placed = sim->Look(path);
  if (!placed || placed->hydrated) return std::fprintf(stderr, "%s is not a placeholder\n", rel.c_str()), 1;
  auto key = e->At(rel);
  auto where = key ? dc::EngineSeam::where(*e, *key) : std::nullopt;
  if (!where) return std::fprintf(stderr, "the engine did not place %s\n", rel.c_str()), 1;
  std::string want = where->Ent.Hash.str();
  sim->ResetCalls();
  auto t0 = std::chrono::steady_clock::now();
  auto got = sim->Read(path, 0, 1);
  auto t1 = std::chrono::steady_clock::now();
  if (!got) return std::fprintf(stderr, "read: %s\n", got.error().Message().c_str()), 1;
  auto item = sim->Look(path);
  if (!item->hydrated) return std::fprintf(stderr, "%s is not hydrated\n", rel.c_str()), 1;
  if (check && base::Sha256Hex(item->data) != want) return std::fprintf(stderr, "the content is not the server's\n"), 1;
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (counters) {
    quiet(*sim);
    print("hydration", *sim);
  }
  std::printf("%.0f %lld\n", double(item->size) / secs, static_cast<long long>(item->size));
  d->disconnect();
  sim->Stop();
  d->wait();
  return 0;
}

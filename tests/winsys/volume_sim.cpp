#include "winsys/sim/sim.h"
#include "winsys/volume.h"

namespace klq::winsys::testing {

Volume NewVolume() {
  auto sim = std::make_shared<Sim>();
  (void)sim->Mkdir("C:\\contract");  // a fresh volume: the folder is new
  Volume v;
  v.sys = sim;
  v.dir = u"C:\\contract";
  v.watching = [sim] { (void)sim->WaitWatching(); };
  v.done = [sim] { sim->Stop(); };
  v.timeout = [sim](std::chrono::milliseconds t) { sim->RequestTimeout(t); };
  return v;
}

}  // namespace klq::winsys::testing

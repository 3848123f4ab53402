// klq-client.exe. For now it checks that this Windows has the Cloud Files API, which everything
// else needs, and ends: exit code 2 when cldapi.dll or one of its functions is missing.
#include "winsys/real.h"
#include "winsys/sys.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  auto sys = klq::winsys::NewReal();
  for (const char* fn : {"CfRegisterSyncRoot", "CfConnectSyncRoot", "CfExecute"})
    if (sys->Missing(fn)) return 2;
  return 0;
}

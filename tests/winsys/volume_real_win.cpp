// The platform itself, for a run of the contract suite on a real Windows.
#include "winsys/real_volume_win.h"

namespace klq::winsys::testing {

Volume NewVolume() { return RealVolume(); }

}  // namespace klq::winsys::testing

// Set before main() runs: should a real power backend ever be reached from this test program,
// it refuses instead of switching the machine off.
#include <cstdlib>

namespace {
const bool kPowerForbidden = [] { return setenv("TEVORIN_FORBID_POWER", "1", 1) == 0; }();
} // namespace

bool tevorinPowerForbiddenForTests() {
    return kPowerForbidden;
}

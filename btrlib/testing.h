// For tests: returns the whole library, the shared block included, to its program-start state
// (every slot free, BtrStatus 0, every private value and working value zero or empty).
#pragma once

namespace btrlib {
void ResetForTesting();
}

// Warns under -Wall (an unused variable) and -Wconversion (a narrowing return): with the tree's
// -Werror this would not compile, so it compiles only with this project's own flags.
#include "btrlib/btrlib.h"
#include "histreform_version.h"
#include "recmgr/copy_file.h"
#include "recmgr/resident.h"

int NarrowedStatus(long wide) {
  int unused;
  return wide;
}

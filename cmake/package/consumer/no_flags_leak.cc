// Warns under -Wall (an unused variable) and -Wconversion (a narrowing return): with the tree's
// -Werror this would not compile, so it compiles only with this project's own flags. It also
// takes in every installed header a program may want, the history record layouts among them.
#include "btrlib/btrlib.h"
#include "histreform_version.h"
#include "recmgr/copy_file.h"
#include "recmgr/resident.h"
#include "reform/hist_layouts.h"

int NarrowedStatus(long wide) {
  int unused;
  return wide;
}

static_assert(sizeof(HistRecV3) == reform::kRecLenV3);

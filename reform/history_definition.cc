#include "reform/history_definition.h"

#include "btrlib/btrlib.h"

namespace reform {

void BuildHistoryFileSpec(int16_t recLen) {
  // Key 0: HistId, unique, modifiable.
  BtrFileSpec(recLen, 1024, 5, 0, 0, 1, 6, 2, 0);
  // Keys 1 and 2: Text1 and Text2, duplicates allowed.
  BtrAddKeySeg(7, 30, 3, 0);
  BtrAddKeySeg(37, 30, 3, 0);
  // Keys 3 and 4: Long1 and Long2, compared as unsigned binary (extended type 14).
  BtrAddKeySeg(222, 4, 259, 14);
  BtrAddKeySeg(226, 4, 259, 14);
}

}  // namespace reform

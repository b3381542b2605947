#include "btrlib/btrlib.h"

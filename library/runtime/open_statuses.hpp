// What each open status allows (see units.hpp): one rule for each way of
// writing and each status.  A unit written whole (written from its start,
// its bytes taking the place of its final file when it is closed) follows
// only whether the file must exist and whether the open is one exclusive
// create.
#pragma once

#include "runtime/units.hpp"

namespace runtime::open_statuses {

// How the unit is to be used.
enum class use {
  records,       // text or binary records, read or written from the start
  append,        // records written after what the file holds
  stream_write,  // a byte stream that is written
};

struct rule {
  int flags = 0;               // the open's flags
  bool writes = false;         // the descriptor allows writing
  bool must_exist = false;     // a missing file is refused
  bool made_new = false;       // the open is one exclusive create (a whole unit's file is then written as it stands)
  bool makes_missing = false;  // a missing file is made by an exclusive create, and written
  bool defers_special = false; // a pipe or device is opened by the unit's first use instead
};

const rule& rule_for(use how, file_status status);

}  // namespace runtime::open_statuses

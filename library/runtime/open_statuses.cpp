#include "runtime/open_statuses.hpp"

#include <fcntl.h>

namespace runtime::open_statuses {
namespace {

// By use, then by status: old, new, replace, unknown.  A unit that keeps
// the old content (opened for reading) has the file cut by its first
// write; a unit of status old or unknown on a pipe or device waits for its
// first use to open it.
constexpr rule rules[3][4] = {
    // records
    {
        {.flags = O_RDONLY, .must_exist = true, .defers_special = true},
        {.flags = O_RDWR | O_CREAT | O_EXCL, .writes = true, .made_new = true},
        {.flags = O_RDWR | O_CREAT | O_TRUNC, .writes = true, .defers_special = true},
        {.flags = O_RDONLY, .makes_missing = true, .defers_special = true},
    },
    // append
    {
        {.flags = O_WRONLY | O_CREAT | O_APPEND, .writes = true, .must_exist = true, .defers_special = true},
        {.flags = O_WRONLY | O_CREAT | O_APPEND | O_EXCL, .writes = true},
        {.flags = O_WRONLY | O_CREAT | O_TRUNC, .writes = true, .defers_special = true},
        {.flags = O_WRONLY | O_CREAT | O_APPEND, .writes = true, .defers_special = true},
    },
    // stream_write: a missing file is made whatever the status
    {
        {.flags = O_WRONLY | O_CREAT | O_TRUNC, .writes = true},
        {.flags = O_WRONLY | O_CREAT | O_EXCL, .writes = true, .made_new = true},
        {.flags = O_WRONLY | O_CREAT | O_TRUNC, .writes = true},
        {.flags = O_WRONLY | O_CREAT | O_TRUNC, .writes = true},
    },
};

}  // namespace

const rule& rule_for(use how, file_status status) {
  return rules[static_cast<int>(how)][static_cast<int>(status)];
}

}  // namespace runtime::open_statuses

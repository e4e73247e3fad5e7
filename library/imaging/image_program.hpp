// The frame shared by the image programs: the declared options (help,
// outfile, missing), the start-up checks with their messages, the loop that
// reads each image named on the command line, the rule that forms an output
// name from an input name, and the opening of an output file.  Each program
// supplies its usage text and its work on one image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/pnm_class.hpp"
#include "runtime/text.hpp"
#include "runtime/units.hpp"

namespace image_program {

// A file name, whole and without trailing blanks.  Names are never cut to a
// field width: a cut name would open, or overwrite, another file.
using file_name = std::string;

struct program_frame {
  // The usage text, one entry per line; an empty entry is an empty line,
  // every other one is written as one blank and the text.
  std::vector<std::string_view> usage;
  // The program's own options, read after the help test and before the test
  // for file names (may be empty).
  std::function<void()> own_options;
};

// The usage text on standard error.
void write_usage(const program_frame& frame);

// The message as a line on standard error, then the usage text; the program
// stops with status 1.
[[noreturn]] void usage_error(const program_frame& frame, std::string_view message);

// The start-up checks (undeclared options, --help, the program's own
// options, at least one file name), then, for every file named on the
// command line in order, the image read into image and work(file name,
// image).  A file that is not a PNM file ends the run after the reader's
// message, status 1; so does an image without pixels (width or height 0),
// after a message of its own, before work sees it.  The image holds the last file's picture afterwards.
void run(const program_frame& frame, pnm_class::pnm_object& image,
         const std::function<void(const file_name& name, pnm_class::pnm_object& image)>& work);

enum class suffix_at { first, last };

// The name before the first (or last) ".pgm" of the file's own name (matched
// exactly, case-sensitively; a ".pgm" in a folder above the file does not
// count, so the output stays beside its input), or the whole name when there
// is none, followed by the suffix.  pos, when given, receives
// the 1-based position where the suffix starts.
file_name output_name(const file_name& name, std::string_view suffix, suffix_at where, std::int32_t* pos = nullptr);

// Opens the named output file on a free unit, to be written whole: it takes
// the place of the file of that name (through its links) only when it is
// complete (runtime::write_whole).  A refused open is the input/output
// failure (status 2).
std::int32_t open_output(std::string_view name, runtime::file_form form);

}  // namespace image_program

/*
 * Gives the image programs their common start-up, file loop and output handling. run first checks
 * the declared options and handles --help, then lets the program read its own options. It then
 * reads each command-line file in turn into the one image object and passes it to the program's
 * work. The run stops at the first file that is not a PNM file or has no pixels. output_name
 * derives an output name from an input name, and open_output opens that name on a free unit in
 * replace and whole mode.
 */
#include "imaging/image_program.hpp"

#include <string>

#include "core/cmdline_arguments.hpp"
#include "core/file_functions.hpp"
#include "core/varying_string.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"

namespace image_program {
namespace {

using iso_varying_string::varying_string;

// An image of width or height 0 has nothing to work on, and its other
// extent, which no pixel backs, could make an output of any size.
void refuse_without_pixels(const file_name& name, const pnm_class::pnm_object& image) {
  if (image.width > 0 && image.height > 0) return;
  // Both extents are written, since either may be the one that is 0.
  runtime::write_list(runtime::stderr_unit, "ERROR! Image without pixels: ", name, " (", std::to_string(image.width),
                      " x ", std::to_string(image.height), ")");
  runtime::stop(runtime::exit_error);
}

}  // namespace

void write_usage(const program_frame& frame) { runtime::write_list_lines(runtime::stderr_unit, frame.usage); }

void usage_error(const program_frame& frame, std::string_view message) {
  runtime::write_list(runtime::stderr_unit, message);
  write_usage(frame);
  runtime::stop(runtime::exit_error);
}

void run(const program_frame& frame, pnm_class::pnm_object& image,
         const std::function<void(const file_name& name, pnm_class::pnm_object& image)>& work) {
  const std::vector<varying_string> myoptions{varying_string("help"), varying_string("outfile"),
                                              varying_string("missing")};
  std::int32_t unknown = 0;
  cmdline_arguments::process_options(myoptions, &unknown);
  // Only the count of undeclared options is known here, so the message names none of them.
  if (unknown > 0) usage_error(frame, "ERROR! Unknown options: ");
  if (cmdline_arguments::option_exists("help")) {
    write_usage(frame);
    runtime::stop(runtime::exit_success);
  }
  // The program's own options are read after the help test, so --help stops the run before they
  // are read.
  if (frame.own_options) frame.own_options();
  if (cmdline_arguments::narguments_in_this_object() <= 0) {
    usage_error(frame, "ERROR! Must supply pgm file(s) as command-line arguments");
  }

  while (cmdline_arguments::arguments_remaining()) {
    // Only trailing blanks are cut from the argument.
    file_name name(runtime::trim_right(cmdline_arguments::next_argument().view()));
    pnm_class::pnm_read(image, name);
    // The reader has said that this is no PNM file; there is nothing to work on.
    if (!pnm_class::has_samples(image)) runtime::stop(runtime::exit_error);
    refuse_without_pixels(name, image);
    work(name, image);
  }
}

file_name output_name(const file_name& name, std::string_view suffix, suffix_at where, std::int32_t* pos) {
  std::string_view text = runtime::trim_right(name);
  std::size_t slash = text.rfind('/');
  std::size_t own = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view base = text.substr(own);
  // Example: "data/a.pgm.pgm" has base "a.pgm.pgm". With first, find gives index 1, keep is 6, and
  // the result is "data/a" plus the suffix with pos 7. With last, rfind gives 5, "data/a.pgm" and
  // pos 11.
  std::size_t found = where == suffix_at::first ? base.find(".pgm") : base.rfind(".pgm");
  std::size_t keep = found == std::string_view::npos ? text.size() : own + found;
  if (pos) *pos = static_cast<std::int32_t>(keep + 1);
  file_name out(text.substr(0, keep));
  out.append(suffix);
  return out;
}

std::int32_t open_output(std::string_view name, runtime::file_form form) {
  // The unit is whatever file_functions::freeunit returns at this moment, and it is returned for
  // the caller's writes.
  std::int32_t unit = file_functions::freeunit();
  runtime::open_options options;
  options.status = runtime::file_status::replace;
  options.form = form;
  options.whole = true;
  runtime::io_result opened = runtime::open_unit(unit, name, options);
  if (!opened.ok()) runtime::io_failure(opened.message);
  return unit;
}

}  // namespace image_program

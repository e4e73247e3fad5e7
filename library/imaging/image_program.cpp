#include "imaging/image_program.hpp"

#include <new>
#include <string>

#include "core/cmdline_arguments.hpp"
#include "core/file_functions.hpp"
#include "core/varying_string.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"

namespace image_program {
namespace {

using iso_varying_string::varying_string;

// Removes what there is of an output file whose writing failed.
void remove_unfinished(std::int32_t unit, const std::string& name) {
  try {
    if (runtime::unit_is_open(unit)) {
      runtime::close_unit(unit, true);
      return;
    }
  } catch (const runtime::stop_exception&) {
    // The close failed before the file was removed: removed by name below.
  }
  if (!runtime::file_exists(name)) return;
  std::int32_t status = 0;
  file_functions::delete_file(name, &status);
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
  if (unknown > 0) usage_error(frame, "ERROR! Unknown options: ");
  if (cmdline_arguments::option_exists("help")) {
    write_usage(frame);
    runtime::stop(runtime::exit_success);
  }
  if (frame.own_options) frame.own_options();
  if (cmdline_arguments::narguments_in_this_object() <= 0) {
    usage_error(frame, "ERROR! Must supply pgm file(s) as command-line arguments");
  }

  while (cmdline_arguments::arguments_remaining()) {
    file_name name(runtime::trim_right(cmdline_arguments::next_argument().view()));
    pnm_class::pnm_read(image, name);
    // The reader has said that this is no PNM file; there is nothing to work on.
    if (!pnm_class::has_samples(image)) runtime::stop(runtime::exit_error);
    work(name, image);
  }
}

file_name output_name(const file_name& name, std::string_view suffix, suffix_at where, std::int32_t* pos) {
  std::string_view text = runtime::trim_right(name);
  std::size_t slash = text.rfind('/');
  std::size_t own = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view base = text.substr(own);
  std::size_t found = where == suffix_at::first ? base.find(".pgm") : base.rfind(".pgm");
  std::size_t keep = found == std::string_view::npos ? text.size() : own + found;
  if (pos) *pos = static_cast<std::int32_t>(keep + 1);
  file_name out(text.substr(0, keep));
  out.append(suffix);
  return out;
}

std::int32_t open_output(std::string_view name, runtime::file_form form) {
  std::int32_t unit = file_functions::freeunit();
  runtime::open_options options;
  options.status = runtime::file_status::replace;
  options.form = form;
  runtime::io_result opened = runtime::open_unit(unit, name, options);
  if (!opened.ok()) runtime::io_failure(opened.message);
  return unit;
}

void write_whole_or_remove(std::int32_t unit, const std::function<void()>& write) {
  const std::string name = runtime::unit_file_name(unit);
  try {
    write();
    runtime::close_unit(unit);
  } catch (const runtime::stop_exception&) {
    remove_unfinished(unit, name);
    throw;
  } catch (const std::bad_alloc&) {
    remove_unfinished(unit, name);
    throw;
  }
}

}  // namespace image_program

// framefit: describes every residue of a MOL2 file as one of a few z-matrix
// templates placed by a rigid fit.  For each residue one record goes to
// <base>.qxyz (residue, location, template, count at the location,
// quaternion, improper flag, translation); at the end every template is
// written to <base>.zmat, or <base>_<k>.zmat when there are several.  The
// base is the input name up to the first ".mol2" of the file's own name.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline_arguments.hpp"
#include "core/file_functions.hpp"
#include "core/string_functions.hpp"
#include "core/varying_string.hpp"
#include "molecular/mol2_class.hpp"
#include "molecular/quaternion_class.hpp"
#include "residue_fit.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"
#include "runtime/units.hpp"

namespace {

using iso_varying_string::varying_string;
using runtime::stderr_unit;
using runtime::stdout_unit;

// The input name is a field of this many characters (longer names are kept
// whole).
constexpr std::size_t name_field = 1000;

// Writes the help text to standard error as a list of lines; used both for --help and before a
// stop on a usage error.
void usage() {
  static constexpr std::string_view lines[] = {
      "",
      "framefit takes a mol2 file and fits a z-matrix to each",
      "residue (i.e. molecule). The minimum number of z-matrices",
      "are generated and a quaternion and centre of mass translation",
      "is output for each residue. A new z-matrix is required when",
      "a fit exceeds the root square deviation (RSD) limit.",
      "",
      "Usage: framefit [--help] [--quiet] [--rsd=value] mol2file",
      "",
      "  --help     - print this message",
      "  --quiet    - less verbose output",
      "  --rsd      - the value at which a new z-matrix is created",
      "",
  };
  runtime::write_list_lines(stderr_unit, lines);
}

// Prints the message, then the help text, then stops with the error status, so callers need no
// branch after it.
[[noreturn]] void fail_with_usage(std::string_view message) {
  runtime::write_list(stderr_unit, message);
  usage();
  runtime::stop(runtime::exit_error);
}

// A single-precision option value, or the default when the option is absent.
float real_option(std::string_view name, float fallback) {
  // An absent option gives the fallback; one given without a value stops the run with the usage
  // text.
  if (!cmdline_arguments::option_exists(name)) return fallback;
  if (!cmdline_arguments::option_has_value(name)) {
    fail_with_usage("Option " + std::string(name) + " must have a value!");
  }
  // The value starts at the fallback and is then set from the option's text by
  // assign_option_to_real.
  float value = fallback;
  cmdline_arguments::assign_option_to_real(value, cmdline_arguments::get_option_value(name));
  return value;
}

// The input name up to its first ".mol2"; only the file's own name is
// searched, never the folders above it.
std::string base_name(std::string_view input) {
  // Only the part after the last slash is searched: for "dir.mol2/x.mol2.bak" the slash is at 8,
  // the search starts at 9, finds ".mol2" at 10 and gives "dir.mol2/x"; a name without ".mol2",
  // such as "a.pdb", is returned whole.
  const std::size_t slash = input.rfind('/');
  const std::size_t own = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t found = input.find(".mol2", own);
  return std::string(found == std::string_view::npos ? input : input.substr(0, found));
}

// Every residue must hold a range of atoms within the molecule.
void check_residues(const mol2_class::mol2_object& mol) {
  const std::int32_t na = mol2_class::get_num_atoms(mol);
  const std::int32_t nsub = mol2_class::get_num_substructures(mol);
  // Kept 64-bit so that root + n - 1 cannot overflow a 32-bit count.
  std::int64_t previous_last = 0;
  for (std::int32_t s = 1; s <= nsub; ++s) {
    const std::int64_t root = mol2_class::get_substructure_root(mol, s);
    const std::int64_t n = mol2_class::get_num_atoms(mol, s);
    const std::int64_t last = root + n - 1;
    // Each residue needs at least one atom, must lie within 1..na and must start after the
    // previous one ends, so ranges rise and never overlap: root 1 with 5 atoms, then root 4, is
    // refused because 4 <= 5. With no substructures nothing is checked.
    if (root < 1 || n < 1 || last > na || root <= previous_last) {
      runtime::write_record(stderr_unit, "FRAMEFIT :: Substructure " + runtime::fmt::i(s, 0) +
                                             " does not hold a valid range of atoms");
      runtime::stop(runtime::exit_error);
    }
    previous_last = last;
  }
}

// The record file: the old one removed first, opened at the first record
// and kept open for the rest of the run.
class record_file {
 public:
  // Removes the old file at once; the deletion status is ignored and existence is tested
  // afterwards instead, so a file that was never there passes while one still there stops the run.
  explicit record_file(std::string name) : name_(std::move(name)) {
    std::int32_t status = 0;
    file_functions::delete_file(name_, &status);
    if (file_functions::file_exists(name_)) {
      runtime::write_list(stderr_unit, "ERROR! Unable to remove old file: ", name_);
      runtime::stop(runtime::exit_error);
    }
  }
  record_file(const record_file&) = delete;
  record_file& operator=(const record_file&) = delete;

  // The unit is opened only by the first record (unit_ < 0 means not yet open), so a molecule with
  // no substructures never creates the file.
  void append(std::string_view line) {
    if (unit_ < 0) {
      bool ok = false;
      const std::int32_t unit = file_functions::file_open(name_, &ok, "unknown", true);
      if (!ok) {
        runtime::write_list(stderr_unit, "ERROR! Unable to open file: ", name_);
        runtime::stop(runtime::exit_error);
      }
      unit_ = unit;
    }
    runtime::write_record(unit_, line);
  }

  // Resets unit_ to -1 so that a second close does nothing. There is no destructor: a unit still
  // open when a stop ends the run is left for the end of the process to close.
  void close() {
    if (unit_ >= 0) runtime::close_unit(unit_);
    unit_ = -1;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::int32_t unit_ = -1;
};

// Each value right-aligned in width columns with 6 decimals.
void put_reals(std::string& line, std::span<const float> values, int width) {
  // Six decimals in every field; width is the field width, blank-padded on the left.
  for (float v : values) runtime::fmt::put_f(line, static_cast<double>(v), width, 6);
}

// One fixed-column record: residue, location, template and count, each in 6 columns; the
// quaternion values in 11; two blanks and the improper flag; the translation in 14. Trailing
// blanks are trimmed.
std::string record_line(std::int32_t s, const framefit::location_result& where, const framefit::fit_result& fit) {
  std::string line;
  runtime::fmt::put_i(line, s, 6);
  runtime::fmt::put_i(line, where.number, 6);
  runtime::fmt::put_i(line, fit.template_number, 6);
  runtime::fmt::put_i(line, where.count, 6);
  put_reals(line, quaternion_class::as_array_quaternion(fit.q), 11);
  runtime::fmt::put_x(line, 2);
  runtime::fmt::put_l(line, quaternion_class::improper_quaternion(fit.q), 2);
  put_reals(line, fit.t, 14);
  return std::string(runtime::trim_right(line));
}

// The readable account of one residue's fit, written to standard output only when --quiet is
// absent.
void report(std::int32_t s, const framefit::fit_result& fit) {
  std::string line = "  Sub structure: " + runtime::fmt::i(s, 0);
  runtime::write_record(stdout_unit, line);
  runtime::write_record(stdout_unit, "       Z-matrix: " + runtime::fmt::i(fit.template_number, 0));
  line = "     Quaternion: ";
  put_reals(line, quaternion_class::as_array_quaternion(fit.q), 11);
  runtime::write_record(stdout_unit, line);
  line = "       Improper: ";
  runtime::fmt::put_l(line, quaternion_class::improper_quaternion(fit.q), 4);
  runtime::write_record(stdout_unit, line);
  line = "COM Translation: ";
  put_reals(line, fit.t, 11);
  runtime::write_record(stdout_unit, line);
  line = "            RSD: ";
  runtime::fmt::put_f(line, static_cast<double>(fit.value), 11, 6);
  runtime::write_record(stdout_unit, line);
}

void body() {
  const std::vector<varying_string> myoptions = {iso_varying_string::var_str_("help"),
                                                 iso_varying_string::var_str_("rsd"),
                                                 iso_varying_string::var_str_("quiet"),
                                                 iso_varying_string::var_str_("locationtol")};
  std::int32_t nbad = 0;
  cmdline_arguments::process_options(myoptions, &nbad);
  // The unknown option names are joined with single spaces into the message.
  if (nbad > 0) {
    const std::vector<varying_string> bad = cmdline_arguments::return_bad_options();
    fail_with_usage("ERROR! Unknown options: " + string_functions::join_varstring(bad, " "));
  }
  if (cmdline_arguments::option_exists("help")) {
    usage();
    runtime::stop(runtime::exit_success);
  }
  if (!cmdline_arguments::arguments_remaining()) {
    fail_with_usage("Must provide a mol2 filename as command line argument");
  }
  const bool quiet = cmdline_arguments::option_exists("quiet");
  // Default RSD limit 0.01 and location tolerance 1.0.
  const float rsd = real_option("rsd", 0.01f);
  const float locationtol = real_option("locationtol", 1.0f);
  std::string input = cmdline_arguments::next_argument().chars;
  // Pads the name with blanks to name_field characters; it is trimmed again before the output
  // names are formed, so the padding never reaches them.
  if (input.size() < name_field) input.resize(name_field, runtime::blank);

  mol2_class::mol2_object mol;
  mol2_class::assign_from_filename(mol, input);
  // Checked before the record file is made, so an invalid residue layout stops the run before the
  // old .qxyz is removed.
  check_residues(mol);

  const std::string base = base_name(runtime::trim_right(input));
  // Constructing the record file removes any old one now.
  record_file records(base + ".qxyz");

  const std::int32_t nsub = mol2_class::get_num_substructures(mol);
  framefit::template_store store(mol, rsd);
  framefit::location_table locations(locationtol, static_cast<std::size_t>(nsub));
  point_set::points reference;
  for (std::int32_t s = 1; s <= nsub; ++s) {
    const point_set::points coords = mol2_class::get_coords(mol, s);
    const std::vector<std::int32_t> order = mol2_class::get_order(mol, s);
    // The reference holds the residue's atoms in the order get_order gives (1-based): with order
    // {3,1,2}, reference column 0 is coords column 2.
    reference.resize(order.size());
    for (std::size_t j = 0; j < order.size(); ++j) {
      const auto from = coords.column(static_cast<std::size_t>(order[j]) - 1);
      const auto to = reference.column(j);
      std::copy(from.begin(), from.end(), to.begin());
    }
    const framefit::fit_result fit = store.fit(s, reference);
    // The location uses the centre of the coordinates as read, not reordered, together with the
    // template the fit chose.
    const framefit::location_result where = locations.locate(framefit::centre(coords), fit.template_number);
    records.append(record_line(s, where, fit));
    if (!quiet) report(s, fit);
  }
  // Closed before the z-matrix files are written and the saved message is printed.
  records.close();

  if (!quiet) runtime::write_list(stdout_unit, "Saved quaternion data to ", records.name());
  const std::size_t nz = store.size();
  for (std::size_t k = 1; k <= nz; ++k) {
    // With a single template the name is <base>.zmat; with three they are <base>_1.zmat,
    // <base>_2.zmat and <base>_3.zmat.
    const std::string name =
        nz == 1 ? base + ".zmat" : base + "_" + runtime::fmt::i(static_cast<std::int64_t>(k), 0) + ".zmat";
    zmatrix_class::open_then_print(name, store.zmatrix(k));
    if (!quiet) runtime::write_list(stdout_unit, "Writing ", name);
  }
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }

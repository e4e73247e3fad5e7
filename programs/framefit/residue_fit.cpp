#include "residue_fit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "molecular/superimpose.hpp"
#include "runtime/format.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace framefit {
namespace {

// Cells are this much wider than locationtol, so that rounding in the cell
// computation never puts two matching centres more than one cell apart.
constexpr double cell_margin = 1.0 + 1.0 / 65536.0;
// Cell coordinates stay below this magnitude; centres beyond it are tested
// by every search.
constexpr double cell_range = 1073741824.0;
// A neighbouring cell this many cell widths away (as a sum over the axes)
// holds no match.  A match lies below 1 - 2^-17 widths; rounding of the cell
// coordinates, each within 2^-22 of a width, leaves this bound on the safe
// side.
constexpr double too_far = 1.0 - 1.0 / 262144.0;

void failure_notice(std::int32_t s) {
  runtime::write_record(runtime::stdout_unit,
                        "WOAH! Something nasty has happened .. have failed to fit substructure " +
                            runtime::fmt::i(s, 0));
  runtime::write_record(runtime::stdout_unit,
                        "below the rsd limit. There is probably something wrong with the z-matrix");
  runtime::write_record(runtime::stdout_unit,
                        "this program will produce. Examine it for any coincident atoms, reorder ");
  runtime::write_record(runtime::stdout_unit, "the definition for that atom and re-run.");
}

bool finite(const centre_point& c) { return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]); }

}  // namespace

// Templates -------------------------------------------------------------------------

template_store::template_store(const mol2_class::mol2_object& mol, float rsd)
    : mol_(mol), rsd_(rsd), nsub_(mol2_class::get_num_substructures(mol)) {}

float template_store::try_template(const entry& e, const point_set::points& reference, fit_result& result) const {
  quaternion_class::quaternion q1, q2;
  std::array<float, 3> t1{}, t2{};
  const float fit1 = simpose::superimpose(reference, e.model, q1, t1);
  const float fit2 = simpose::superimpose(reference, e.inverted, q2, t2);
  if (fit1 > fit2) {
    result.q = q2;
    quaternion_class::improper_quaternion(result.q, true);
    result.t = t2;
    result.value = fit2;
  } else {
    result.q = q1;
    result.t = t1;
    result.value = fit1;
  }
  return result.value;
}

fit_result template_store::fit(std::int32_t s, const point_set::points& reference) {
  fit_result result;
  // A fit value that is not a number is no fit.
  auto accepted = [this](float value) { return value <= rsd_; };
  if (auto found = by_size_.find(reference.size()); found != by_size_.end()) {
    for (std::size_t place : found->second) {
      if (accepted(try_template(templates_[place], reference, result))) {
        result.template_number = static_cast<std::int32_t>(place + 1);
        return result;
      }
    }
  }

  entry made;
  made.z = zmatrix_class::mol2_to_zmatrix(mol_, s);
  const std::size_t rows = made.z.entries.size();
  made.model = point_set::points(rows);
  zmatrix_class::makexyz_rasmol(made.model, made.z);
  made.inverted = made.model;
  for (float& v : made.inverted.values()) v = -v;
  templates_.push_back(std::move(made));
  by_size_[rows].push_back(templates_.size() - 1);

  if (accepted(try_template(templates_.back(), reference, result))) {
    result.template_number = static_cast<std::int32_t>(templates_.size());
    return result;
  }
  failure_notice(s);
  result.template_number = nsub_ + 1;
  return result;
}

centre_point centre(const point_set::points& coords) {
  centre_point sum{0.0f, 0.0f, 0.0f};
  for (std::size_t k = 0; k < coords.size(); ++k) {
    for (std::size_t i = 0; i < 3; ++i) sum[i] += coords(i, k);
  }
  const auto n = static_cast<float>(coords.size());
  for (float& v : sum) v = v / n;
  return sum;
}

// Locations -------------------------------------------------------------------------

location_table::location_table(float locationtol, std::size_t room) : tol_(locationtol) {
  locations_.reserve(room);
  if (!(locationtol > 0.0f)) {
    mode_ = search::none;  // no sum of distances lies below it
  } else if (std::isinf(locationtol)) {
    mode_ = search::all;
  } else {
    mode_ = search::grid;
    cell_size_ = static_cast<double>(locationtol) * cell_margin;
    cells_.resize(1024);
    older_.reserve(room);
  }
}

bool location_table::cell_of(const centre_point& com, cell_key& key, std::array<double, 3>* place) const {
  std::int32_t* out[] = {&key.x, &key.y, &key.z};
  for (std::size_t i = 0; i < 3; ++i) {
    const double scaled = static_cast<double>(com[i]) / cell_size_;
    const double q = std::floor(scaled);
    if (!(std::fabs(q) < cell_range)) return false;
    *out[i] = static_cast<std::int32_t>(q);
    if (place) (*place)[i] = scaled - q;
  }
  return true;
}

std::size_t location_table::slot_of(const cell_key& key) const {
  // The three cell coordinates folded into one word and mixed, so that the
  // regular spacings of real structures spread over the table.
  std::uint64_t h = static_cast<std::uint32_t>(key.x);
  h = h * 0x9E3779B97F4A7C15ull + static_cast<std::uint32_t>(key.y);
  h = h * 0x9E3779B97F4A7C15ull + static_cast<std::uint32_t>(key.z);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  const std::size_t mask = cells_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(h) & mask;
  while (cells_[slot].newest >= 0 && !(cells_[slot].key == key)) slot = (slot + 1) & mask;
  return slot;
}

void location_table::index(std::size_t j) {
  older_.push_back(-1);
  const centre_point& com = locations_[j].com;
  cell_key key;
  if (!cell_of(com, key)) {
    // A centre that is not finite matches nothing; one far out is tested by
    // every search.
    if (finite(com)) unindexed_.push_back(static_cast<std::int32_t>(j));
    return;
  }
  if (2 * (used_cells_ + 1) > cells_.size()) {
    std::vector<cell> old(cells_.size() * 2);
    old.swap(cells_);
    for (const cell& c : old) {
      if (c.newest >= 0) cells_[slot_of(c.key)] = c;
    }
  }
  cell& c = cells_[slot_of(key)];
  if (c.newest < 0) {
    c.key = key;
    ++used_cells_;
  }
  older_[j] = c.newest;
  c.newest = static_cast<std::int32_t>(j);
}

void location_table::gather(const centre_point& com) {
  candidates_.clear();
  if (mode_ == search::none || !finite(com)) return;
  cell_key key;
  std::array<double, 3> place;
  if (mode_ == search::all || !cell_of(com, key, &place)) {
    for (std::size_t j = 0; j < locations_.size(); ++j) candidates_.push_back(static_cast<std::int32_t>(j));
    return;
  }
  // The way, in cell widths, from the centre to the neighbouring cell below
  // and above along each axis: a cell that lies a whole width away, as the
  // sum over the axes, cannot hold a match.
  std::array<std::array<double, 3>, 3> way;
  for (std::size_t i = 0; i < 3; ++i) way[i] = {place[i], 0.0, 1.0 - place[i]};
  for (std::int32_t dx = -1; dx <= 1; ++dx) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dz = -1; dz <= 1; ++dz) {
        const double apart = way[0][static_cast<std::size_t>(dx + 1)] + way[1][static_cast<std::size_t>(dy + 1)] +
                             way[2][static_cast<std::size_t>(dz + 1)];
        if (apart > too_far) continue;
        const cell& c = cells_[slot_of(cell_key{key.x + dx, key.y + dy, key.z + dz})];
        for (std::int32_t j = c.newest; j >= 0; j = older_[static_cast<std::size_t>(j)]) candidates_.push_back(j);
      }
    }
  }
  candidates_.insert(candidates_.end(), unindexed_.begin(), unindexed_.end());
  std::sort(candidates_.begin(), candidates_.end());
}

location_result location_table::locate(const centre_point& com, std::int32_t template_number) {
  location_result result;
  bool matched = false;
  gather(com);
  for (std::int32_t j : candidates_) {
    location& at = locations_[static_cast<std::size_t>(j)];
    const float d = std::fabs(com[0] - at.com[0]) + std::fabs(com[1] - at.com[1]) + std::fabs(com[2] - at.com[2]);
    if (!(d < tol_)) continue;
    matched = true;
    result.number = j + 1;
    const auto found = std::find(at.zmats.begin(), at.zmats.end(), template_number);
    if (found != at.zmats.end()) {
      std::int32_t& count = at.counts(at.counts.lbound() + static_cast<std::int32_t>(found - at.zmats.begin()));
      count += 1;
      result.count = count;
      return result;
    }
    variable_array::push_integer(at.zmats, template_number);
    variable_array::push_integer(at.counts, 1);
    result.count = 1;
  }
  if (matched) return result;

  location fresh;
  fresh.com = com;
  if (variable_array::push_integer(fresh.zmats, template_number) != 1 ||
      variable_array::push_integer(fresh.counts, 1) != 1) {
    runtime::stop_with_text("Error initialising location!", runtime::exit_error);
  }
  locations_.push_back(std::move(fresh));
  if (mode_ == search::grid) index(locations_.size() - 1);
  result.number = static_cast<std::int32_t>(locations_.size());
  result.count = 1;
  return result;
}

}  // namespace framefit

// bench_generate: inputs for the benchmarks.
//   bench_generate mol2 FILE RESIDUES ATOMS_PER_RESIDUE
//       a molecule of residues of that many atoms in a chain, each residue
//       turned at random and placed at its own spot of a grid
//   bench_generate pgm FILE WIDTH HEIGHT MAXVAL SEED
//       a raw PGM whose pixels are random, with runs of zeros
//   bench_generate pgms DIR COUNT WIDTH HEIGHT MAXVAL
//       COUNT such PGMs in DIR, named s0000.pgm, s0001.pgm, ... (seed: the
//       number), so that a shell pattern lists them in order
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int mol2(const char* name, long residues, int per) {
  std::FILE* f = std::fopen(name, "w");
  if (!f) return 1;
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const long atoms = residues * per;
  const long bonds = residues * (per - 1);
  std::fprintf(f, "@<TRIPOS>MOLECULE\nbench\n%5ld %5ld %5ld\nPROTEIN\nNO_CHARGES\n\n@<TRIPOS>ATOM\n", atoms, bonds, residues);
  // One residue shape: a zig-zag chain with bond length 1.5.
  std::vector<double> shape(3 * static_cast<std::size_t>(per));
  for (int a = 0; a < per; ++a) {
    shape[3 * a] = 1.2 * a;
    shape[3 * a + 1] = (a % 2) * 0.9;
    shape[3 * a + 2] = 0.1 * a * a;
  }
  long side = static_cast<long>(std::ceil(std::cbrt(static_cast<double>(residues))));
  long id = 0;
  for (long r = 0; r < residues; ++r) {
    // A random rotation from a random unit quaternion.
    double q[4];
    double n = 0;
    do {
      n = 0;
      for (double& c : q) {
        c = u(rng);
        n += c * c;
      }
    } while (n > 1.0 || n < 1e-3);
    n = std::sqrt(n);
    for (double& c : q) c /= n;
    double w = q[0], x = q[1], y = q[2], z = q[3];
    double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                   2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                   2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    double cx = 20.0 * (r % side), cy = 20.0 * ((r / side) % side), cz = 20.0 * (r / (side * side));
    for (int a = 0; a < per; ++a) {
      const double* p = &shape[3 * a];
      double px = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + cx;
      double py = m[3] * p[0] + m[4] * p[1] + m[5] * p[2] + cy;
      double pz = m[6] * p[0] + m[7] * p[1] + m[8] * p[2] + cz;
      ++id;
      std::fprintf(f, "%7ld C%-4d %10.4f %10.4f %10.4f C.3  %6ld RES%ld 0.0000\n", id, a + 1, px, py, pz, r + 1, r + 1);
    }
  }
  std::fprintf(f, "@<TRIPOS>BOND\n");
  long bond = 0;
  for (long r = 0; r < residues; ++r) {
    for (int a = 1; a < per; ++a) {
      ++bond;
      long first = r * per + a;
      std::fprintf(f, "%7ld %7ld %7ld 1\n", bond, first, first + 1);
    }
  }
  std::fprintf(f, "@<TRIPOS>SUBSTRUCTURE\n");
  for (long r = 0; r < residues; ++r) std::fprintf(f, "%7ld RES%ld %7ld RESIDUE\n", r + 1, r + 1, r * per + 1);
  (void)atoms;
  return std::fclose(f) == 0 ? 0 : 1;
}

int pgm(const char* name, long width, long height, long maxval, unsigned seed) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) return 1;
  std::fprintf(f, "P5\n%ld %ld\n%ld\n", width, height, maxval);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> value(1, maxval);
  std::uniform_int_distribution<int> run(0, 40);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * (maxval > 255 ? 2 : 1));
  long zeros = 0;
  for (long y = 0; y < height; ++y) {
    std::size_t k = 0;
    for (long x = 0; x < width; ++x) {
      if (zeros == 0 && run(rng) == 0) zeros = run(rng);
      long v = zeros > 0 ? 0 : value(rng);
      if (zeros > 0) --zeros;
      if (maxval > 255) row[k++] = static_cast<unsigned char>(v >> 8);
      row[k++] = static_cast<unsigned char>(v & 255);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int pgms(const std::string& dir, long count, long width, long height, long maxval) {
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/s%04ld.pgm", i);
    if (pgm((dir + name).c_str(), width, height, maxval, static_cast<unsigned>(i)) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "mol2") == 0) return mol2(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  if (argc == 7 && std::strcmp(argv[1], "pgm") == 0)
    return pgm(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]), static_cast<unsigned>(std::atol(argv[6])));
  if (argc == 7 && std::strcmp(argv[1], "pgms") == 0)
    return pgms(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
  std::fprintf(stderr,
               "usage: bench_generate mol2 FILE RESIDUES ATOMS | pgm FILE W H MAXVAL SEED | pgms DIR COUNT W H MAXVAL\n");
  return 2;
}

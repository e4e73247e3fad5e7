#include "imaging/image_program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using image_program::suffix_at;

TEST(ImageProgram, OutputNameReplacesTheFirstOrLastPgm) {
  struct name_case {
    std::string name;
    suffix_at where;
    const char* suffix;
    std::string output;
    std::int32_t pos;
  };
  const std::vector<name_case> cases = {
      {"img.pgm", suffix_at::last, ".mask", "img.mask", 4},
      {"a.pgm.pgm", suffix_at::last, ".mask", "a.pgm.mask", 6},
      {"a.pgm.pgm", suffix_at::first, ".ni", "a.ni", 2},
      {"a.pgm.pgm", suffix_at::first, "_ave.pgm", "a_ave.pgm", 2},
      {"img.PGM", suffix_at::last, ".mask", "img.PGM.mask", 8},
      {"x.pgm.gz", suffix_at::first, "_ave.pgm", "x_ave.pgm", 2},
      {"noext", suffix_at::first, ".ni", "noext.ni", 6},
      // Names are never cut: a cut output name could be the input's.
      {std::string(1998, 'n'), suffix_at::first, ".ni", std::string(1998, 'n') + ".ni", 1999},
      {std::string(2000, 'n'), suffix_at::last, ".mask", std::string(2000, 'n') + ".mask", 2001},
      // A ".pgm" in a folder above the file does not count.
      {"dir.pgm/img", suffix_at::first, ".ni", "dir.pgm/img.ni", 12},
      {"run.pgm/a.pgm", suffix_at::first, "_ave.pgm", "run.pgm/a_ave.pgm", 10},
  };
  for (const name_case& c : cases) {
    std::int32_t pos = 0;
    image_program::file_name out = image_program::output_name(c.name, c.suffix, c.where, &pos);
    EXPECT_EQ(out, c.output) << c.name.substr(0, 20);
    EXPECT_EQ(pos, c.pos) << c.name.substr(0, 20);
  }
}

}  // namespace

// A caller of the library with a main of its own (no program frame): it
// writes a plot and ends by returning from main or by calling exit, without
// closing the plot.  Used by the tests to see that such a plot is whole.
//   plot_caller FILE return|exit LINES
#include <cstdlib>
#include <string>
#include <string_view>

#include "imaging/ps_routines.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  ps_routines::ps_init(argv[1]);
  const int lines = std::stoi(argv[3]);
  for (int i = 0; i < lines; ++i) ps_routines::ps_line(0.0f, 0.0f, static_cast<float>(i), 100.0f);
  ps_routines::ps_page();
  if (std::string_view(argv[2]) == "exit") std::exit(0);
  return 0;
}

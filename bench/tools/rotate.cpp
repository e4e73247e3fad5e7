// bench_rotate [RAW_FILE]: times a turn of a generated 2048 x 2048
// double-precision image by 30 degrees and its rotational average of 8 turns,
// and prints the output pixels per second of each.  With RAW_FILE the image
// is also written there as little-endian doubles, x fastest, for a peer tool
// to turn the same image.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "imaging/image_array.hpp"
#include "imaging/image_transforms.hpp"

namespace {

constexpr std::int32_t side = 2048;

// Smooth structure plus noise, values from 0 to about 65535.
image_array::array2d<double> generated() {
  image_array::array2d<double> image(side, side);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = static_cast<double>(state >> 40) / 16777216.0;
      const double wave = std::sin(0.013 * x) * std::cos(0.021 * y);
      image(x, y) = 32767.0 + 24000.0 * wave + 8000.0 * noise;
    }
  }
  return image;
}

// The best wall time of the runs, in seconds.
double best_seconds(int runs, const std::function<void()>& work) {
  double best = 0.0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = (r == 0) ? seconds : std::min(best, seconds);
  }
  return best;
}

void report(const char* label, double seconds, double pixels) {
  std::printf("%-44s %8.3f s   %6.2f M output pixels/s\n", label, seconds, pixels / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const auto image = generated();
  if (argc > 1) {
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(image.data(), sizeof(double), image.size(), f) != image.size() ||
        std::fclose(f) != 0) {
      std::perror(argv[1]);
      return 2;
    }
  }
  const double pixels = static_cast<double>(image.size());
  const double angle = 30.0 * 0.017453292519943295;
  image_array::array2d<double> turned(side, side);
  double checksum = 0.0;

  const double rotation = best_seconds(3, [&] {
    image_transforms::rotate_image_real8_sub(image, angle, turned);
    checksum += turned(side / 2, side / 2);
  });
  report("rotate_image_real8_sub, 30 degrees", rotation, pixels);

  const double average = best_seconds(1, [&] {
    image_transforms::rotave_resize_real8_sub_nomiss(image, 8, turned);
    checksum += turned(side / 2, side / 2);
  });
  report("rotave_resize_real8_sub_nomiss, N = 8", average, pixels);
  std::printf("(centre values %.17g)\n", checksum);
  return 0;
}

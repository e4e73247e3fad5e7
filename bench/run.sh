#!/bin/sh
# make bench: generated inputs, the suite's programs side by side with common
# tools doing the same job.  Peer tools are installed from Debian's packages
# when missing (set BENCH_NO_INSTALL=1 to skip that).  Not run in CI.
set -u
bin=$(cd "${1:-build/bin}" && pwd)
tools=$(dirname "$bin")/bench
out=${BENCH_DIR:-bench/out}
mkdir -p "$out"
measure="$tools/bench_measure"
gen="$tools/bench_generate"

have() { command -v "$1" >/dev/null 2>&1; }
install_missing() {
  [ "${BENCH_NO_INSTALL:-0}" = 1 ] && return
  pkgs=""
  have obabel || pkgs="$pkgs openbabel"
  have pamarith || pkgs="$pkgs netpbm"
  [ -x /usr/bin/convert ] || pkgs="$pkgs imagemagick"
  /usr/bin/python3 -c 'import numpy' 2>/dev/null || pkgs="$pkgs python3-numpy"
  /usr/bin/python3 -c 'import scipy' 2>/dev/null || pkgs="$pkgs python3-scipy"
  [ -z "$pkgs" ] && return
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing peer tools:$pkgs"
  $sudo apt-get install -y -qq $pkgs >/dev/null 2>&1 || echo "(could not install:$pkgs)"
}
install_missing

py=python3
/usr/bin/python3 -c "import numpy" 2>/dev/null && py=/usr/bin/python3
run() { "$measure" "$@"; }
section() { printf '\n== %s\n' "$1"; }

if [ -x "$bin/coordlist" ] || [ -x "$bin/echomodel" ]; then
  section "MOL2: 10^6 atoms in 10^5 residues (targets: under 1.5 s, memory under 4 x file size)"
  [ -f "$out/big.mol2" ] || "$gen" mol2 "$out/big.mol2" 100000 10
  size=$(wc -c < "$out/big.mol2")
  echo "file size: $((size / 1048576)) MiB"
  [ -x "$bin/coordlist" ] && run "coordlist" "$bin/coordlist" "$out/big.mol2"
  [ -x "$bin/echomodel" ] && run "echomodel" "$bin/echomodel" "$out/big.mol2"
  have obabel && run "obabel -imol2 -oxyz (peer)" obabel -imol2 "$out/big.mol2" -oxyz
  # What echomodel writes reads back: coordlist lists its output as it lists the input.
  if [ -x "$bin/coordlist" ] && [ -x "$bin/echomodel" ]; then
    "$bin/echomodel" "$out/big.mol2" > "$out/big_echo.mol2"
    run "coordlist of the echomodel output" "$bin/coordlist" "$out/big_echo.mol2"
    "$bin/coordlist" "$out/big.mol2" > "$out/big.list"
    "$bin/coordlist" "$out/big_echo.mol2" > "$out/big_echo.list" 2>&1
    if cmp -s "$out/big.list" "$out/big_echo.list"; then
      echo "echomodel output read back by coordlist: the listings of $(head -n 1 "$out/big.list") atoms agree"
    else
      echo "echomodel output read back by coordlist: the listings DIFFER"
    fi
  fi
fi

if [ -x "$bin/framefit" ]; then
  section "framefit: three-atom residues, one template, distinct locations (target: 10^5 under 2 s, 2 x residues at most 2.3 x time)"
  [ -f "$out/fit1.mol2" ] || "$gen" mol2 "$out/fit1.mol2" 100000 3
  [ -f "$out/fit2.mol2" ] || "$gen" mol2 "$out/fit2.mol2" 200000 3
  (cd "$out" && run "framefit 10^5 residues" "$bin/framefit" --quiet fit1.mol2)
  (cd "$out" && run "framefit 2 x 10^5 residues" "$bin/framefit" --quiet fit2.mol2)
fi

if [ -x "$bin/blotgen" ] || [ -x "$bin/stackmean" ] || [ -x "$bin/plotgrid" ]; then
  section "images: 4096 x 4096 16-bit PGM (targets: blotgen 0.4 s, plotgrid 0.8 s, stackmean of 10 under 2 s; peak at most 20 bytes per pixel = 320 MiB)"
  i=0
  while [ $i -lt 10 ]; do
    [ -f "$out/img$i.pgm" ] || "$gen" pgm "$out/img$i.pgm" 4096 4096 65535 $i
    i=$((i + 1))
  done
  [ -x "$bin/blotgen" ] && (cd "$out" && run "blotgen" "$bin/blotgen" img0.pgm)
  [ -x "$bin/plotgrid" ] && (cd "$out" && run "plotgrid" "$bin/plotgrid" img0.pgm)
  files="img0.pgm img1.pgm img2.pgm img3.pgm img4.pgm img5.pgm img6.pgm img7.pgm img8.pgm img9.pgm"
  [ -x "$bin/stackmean" ] && (cd "$out" && run "stackmean of 10" "$bin/stackmean" --outfile=mean.pgm $files)
  if have pamarith; then
    (cd "$out" && run "pamarith -mean of 2 (peer, netpbm)" pamarith -mean img0.pgm img1.pgm)
  fi
  if [ -x /usr/bin/convert ]; then
    (cd "$out" && run "convert -evaluate-sequence mean (peer)" /usr/bin/convert $files -evaluate-sequence mean im_mean.pgm)
  fi
  if $py -c "import numpy" 2>/dev/null; then
    cat > "$out/mean.py" <<'PY'
import sys, numpy as np
def read(name):
    with open(name, 'rb') as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    w, h, m = int(parts[1]), int(parts[2]), int(parts[3])
    raster = parts[4]
    return np.frombuffer(raster, dtype='>u2' if m > 255 else 'u1', count=w * h).reshape(h, w)
total = None
for name in sys.argv[2:]:
    img = read(name).astype(np.uint64)
    total = img if total is None else total + img
mean = (total // (len(sys.argv) - 2)).astype('>u2')
with open(sys.argv[1], 'wb') as f:
    f.write(b'P5\n%d %d\n%d\n' % (mean.shape[1], mean.shape[0], int(mean.max())))
    f.write(mean.tobytes())
PY
    (cd "$out" && run "numpy mean of 10 (peer)" $py mean.py np_mean.pgm $files)
  fi
fi

if [ -x "$bin/blotgen" ] || [ -x "$bin/plotgrid" ]; then
  section "small images: 2000 16 x 16 PGM in one command line, into new outputs and into existing ones (target: blotgen over 200 small images: at most 11 system calls per image into new masks, 15 into existing ones)"
  small="$out/small"
  count=2000
  mkdir -p "$small"
  [ -f "$small/s1999.pgm" ] || "$gen" pgms "$small" $count 16 16 255
  # LABEL PROGRAM: the system calls of its run over all the images
  # (strace -f -c) divided by their number.
  calls() {
    (cd "$small" && strace -f -c -o strace.txt "$bin/$2" s*.pgm >/dev/null 2>&1)
    awk -v label="$1" -v n=$count '$NF == "total" { printf "%-44s %8.1f system calls per image\n", label, $4 / n }' "$small/strace.txt"
  }
  # PROGRAM SUFFIX: timed into new outputs, then over the outputs of that run.
  small_run() {
    rm -f "$small"/*"$2"
    (cd "$small" && run "$1, $count new $2 files" "$bin/$1" s*.pgm)
    (cd "$small" && run "$1, $count existing $2 files" "$bin/$1" s*.pgm)
    if have strace; then
      rm -f "$small"/*"$2"
      calls "$1, $count new $2 files" "$1"
      calls "$1, $count existing $2 files" "$1"
    fi
  }
  [ -x "$bin/blotgen" ] && small_run blotgen .mask
  [ -x "$bin/plotgrid" ] && small_run plotgrid .ni
  have strace || echo "(strace is not installed: no system-call counts)"
fi

if [ -x "$tools/bench_rotate" ]; then
  section "image rotation: 2048 x 2048 doubles by 30 degrees, and the rotational average of 8 turns (target: rotation at least 4 M output pixels/s on one core)"
  "$tools/bench_rotate" "$out/rotate.raw"
  if /usr/bin/python3 -c "import scipy" 2>/dev/null; then
    cat > "$out/rotate.py" <<'PY'
# The same image turned by scipy, which interpolates (order=1) instead of
# integrating areas; best of three for the turn.
import sys, time
import numpy as np
from scipy import ndimage
image = np.fromfile(sys.argv[1], dtype='<f8').reshape(2048, 2048)
def report(label, seconds):
    print("%-44s %8.3f s   %6.2f M output pixels/s" % (label, seconds, image.size / seconds / 1e6))
best = None
for _ in range(3):
    start = time.perf_counter()
    ndimage.rotate(image, 30.0, reshape=False, order=1)
    seconds = time.perf_counter() - start
    best = seconds if best is None else min(best, seconds)
report("scipy ndimage.rotate(order=1) (peer)", best)
start = time.perf_counter()
total = np.zeros_like(image)
for k in range(8):
    total += ndimage.rotate(image, 45.0 * k, reshape=False, order=1)
mean = total / 8
report("scipy, mean of 8 turns (peer)", time.perf_counter() - start)
PY
    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 "$out/rotate.py" "$out/rotate.raw"
  fi
fi

if [ -x "$tools/bench_tables" ]; then
  section "keyword values and hash-table deletions (targets: 20000 values of one keyword among 80000 valid keywords under 0.1 s; 10^5 deletes and adds in 2^20 buckets under 0.1 s)"
  "$tools/bench_tables" "$out"
fi

if [ -x "$tools/bench_sort" ]; then
  section "index quicksort: 5 x 10^6 and 10^7 random keys from 0 to 10^9 and from 0 to 4 (twice the keys should take a little over twice the time)"
  "$tools/bench_sort"
fi

#!/bin/sh
# make demo: runs every program on the sample files of this folder, in a
# scratch copy so that the outputs do not land among the samples.
set -e
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/*.p?m "$here"/*.mol2 "$work" 2>/dev/null || true
cd "$work"

show() {
  echo
  echo "\$ $*"
  "$@"
}
list() {
  for f in "$@"; do
    echo "--- $f ($(wc -c < "$f") bytes)"
    case "$f" in
      *.mask|*.pgm|*.pbm) od -A d -t x1 "$f" | head -n 4 ;;
      *) head -n 8 "$f" | cut -c 1-100 ;;
    esac
  done
}

show "$bin/coordlist" ethanol.mol2 ammonia_cluster.mol2
show "$bin/echomodel" ammonia_cluster.mol2
show "$bin/framefit" ammonia_cluster.mol2
list ammonia_cluster.qxyz ammonia_cluster*.zmat
show "$bin/blotgen" spots.pgm cross.pbm bands.ppm
list spots.mask
show "$bin/stackmean" --missing=0 --outfile=frames_mean.pgm frame1.pgm frame2.pgm frame3.pgm
list frames_mean.pgm
show "$bin/plotgrid" spots.pgm bands.ppm
list spots.ni

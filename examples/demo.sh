#!/bin/sh
# Runs every program that exists on the sample files of this folder.
bin=${1:-build/bin}
here=$(dirname "$0")
for p in framefit coordlist echomodel blotgen stackmean plotgrid; do
  if [ -x "$bin/$p" ]; then echo "built: $p"; else echo "not built yet: $p"; fi
done

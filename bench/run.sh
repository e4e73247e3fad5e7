#!/bin/sh
# Benchmarks on generated inputs; each program's benchmark is added with it.
echo "no benchmarks yet"

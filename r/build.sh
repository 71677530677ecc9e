#!/bin/sh
# Builds the R package's source tarball, which installs on a machine
# without the checkout: r/ as it is, with the engine's sources copied into
# src/core (configure in the checkout copies them, then the copy is packed).
#
#   sh r/build.sh [OUTDIR]    writes OUTDIR/tesselmark_<version>.tar.gz
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-.}" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
(cd "$here" && ./configure)
mkdir "$stage/tesselmark"
(cd "$here" && tar cf - --exclude='*.o' --exclude='*.so' --exclude='*.tar.gz' \
  --exclude='*.Rcheck' --exclude='src/Makevars' .) | (cd "$stage/tesselmark" && tar xf -)
cd "$out"
R CMD build --no-build-vignettes --no-manual "$stage/tesselmark"

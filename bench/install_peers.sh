#!/usr/bin/env bash
# Installs the peer tools the benchmark compares against: DendroPy (PyPI),
# phangorn (R), IQ-TREE and RAxML 8 (Debian). Run as root on Debian.
set -euo pipefail
apt-get update -qq
apt-get install -y -qq r-cran-phangorn iqtree raxml time >/dev/null
python3 -m pip install --quiet dendropy
echo "peers installed: $(command -v Rscript) $(command -v iqtree2 || command -v iqtree) $(command -v raxmlHPC)"

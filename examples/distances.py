"""Robinson-Foulds, branch score and weighted RF distances of a bundled tree set.

Usage: python3 examples/distances.py [TREE_FILE]
"""

import pathlib
import struct
import sys

import tesselmark

HERE = pathlib.Path(__file__).resolve().parent


def newick_lines(path):
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if line:
                yield line


def show(title, names, cells):
    n = len(names)
    print(title)
    shown = min(n, 8)
    print("        " + "".join(f"{name[:8]:>9}" for name in names[:shown]))
    for i in range(shown):
        row = cells[i * n : i * n + shown]
        print(f"{names[i][:8]:>8}" + "".join(f"{v:>9.4g}" for v in row))
    print()


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "tiny_6x5.nwk"
    count = sum(1 for _ in newick_lines(path))
    names = [f"tree{i + 1}" for i in range(count)]
    maps, indices = [{}], [0] * count  # plain Newick: labels are the taxon names

    names_out, rf_bytes = tesselmark.pairwise_rf_from_newick_iter(
        names, newick_lines(path), maps, indices
    )
    rf = struct.unpack(f"<{count * count}I", rf_bytes)
    show(f"Robinson-Foulds distances of {count} trees from {path.name}:", names_out, rf)

    _, kf = tesselmark.pairwise_kf_from_newick_iter(names, newick_lines(path), maps, indices)
    show("Kuhner-Felsenstein branch score distances:", names, kf)

    _, wrf = tesselmark.pairwise_wrf_from_newick_iter(names, newick_lines(path), maps, indices)
    show("Weighted Robinson-Foulds distances:", names, wrf)


if __name__ == "__main__":
    main()

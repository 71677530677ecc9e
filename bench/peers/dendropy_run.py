"""All-pairs distances with DendroPy. Usage: dendropy_run.py METRIC NEWICK_FILE"""

import sys

import dendropy
from dendropy.calculate import treecompare


def main():
    metric, path = sys.argv[1], sys.argv[2]
    taxa = dendropy.TaxonNamespace()
    trees = dendropy.TreeList.get(path=path, schema="newick", taxon_namespace=taxa,
                                  rooting="force-unrooted")
    for tree in trees:
        tree.encode_bipartitions()
    distance = {
        "rf": lambda a, b: treecompare.symmetric_difference(a, b, is_bipartitions_updated=True),
        "kf": lambda a, b: treecompare.euclidean_distance(a, b, is_bipartitions_updated=True),
        "wrf": lambda a, b: treecompare.weighted_robinson_foulds_distance(
            a, b, is_bipartitions_updated=True),
    }[metric]
    total = 0.0
    for i in range(len(trees)):
        for j in range(i + 1, len(trees)):
            total += distance(trees[i], trees[j])
    print(total)


if __name__ == "__main__":
    main()

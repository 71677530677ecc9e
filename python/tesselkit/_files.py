"""Tree files into a TreeSet: names, files and paths around the native read."""

from __future__ import annotations

import itertools
import os

import numpy as np

from . import _core
from ._treeset import TreeSet, _object_array


def read_files(paths, *, burnin, thin, rooted, lengths, progress) -> TreeSet:
    if not paths:
        raise TypeError("read() needs at least one tree file")
    if isinstance(thin, bool) or not isinstance(thin, (int, np.integer)) or thin < 1:
        raise ValueError(f"thin must be an int of at least 1, got {thin!r}")
    from tesselmark_io import read_trees

    texts = []
    names: list[str] = []
    maps: list[dict] = []
    indices: list[int] = []
    files: list[int] = []
    stems = _stems([os.fsdecode(p) for p in paths])
    for k, path in enumerate(paths):
        file_names, it, file_maps, file_indices = read_trees(path, burnin=burnin)
        keep = range(0, len(file_names), thin)
        file_texts = list(it)
        base = len(maps)
        maps.extend(file_maps)
        for i in keep:
            texts.append(file_texts[i])
            name = file_names[i]
            names.append(f"{stems[k]}:{name}" if len(paths) > 1 else name)
            indices.append(base + file_indices[i])
            files.append(k)
    trees = _core.from_newick(texts, maps, indices, bool(rooted), bool(lengths), progress)
    return TreeSet._make(
        trees,
        None,
        _object_array(_unique(names)),
        np.asarray(files, dtype=np.int32),
        tuple(os.fsdecode(p) for p in paths),
    )


def _stems(paths: list[str]) -> list[str]:
    """File stems, made distinct: two runs named alike in different folders
    keep their folder, then a number."""
    stems = [os.path.splitext(os.path.basename(p))[0] for p in paths]
    if len(set(stems)) == len(stems):
        return stems
    return [f"{stem}#{k + 1}" if stems.count(stem) > 1 else stem for k, stem in enumerate(stems)]


def _unique(names: list[str]) -> list[str]:
    """The names, with later repeats of a name suffixed "~2", "~3", ..."""
    seen: dict[str, int] = {}
    out = []
    taken = set(names)
    for name in names:
        if name not in seen:
            seen[name] = 1
            out.append(name)
            continue
        for k in itertools.count(seen[name] + 1):
            candidate = f"{name}~{k}"
            if candidate not in taken:
                break
        seen[name] = k
        taken.add(candidate)
        out.append(candidate)
    return out

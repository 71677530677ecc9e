"""A distance matrix in a zarr store, written tile by tile, safe to resume.

    OUT.zarr/          a zarr group, its attributes describing the matrix:
      zarr.json          names, leaf_names, metric, rooted, burnin, thin,
                         version, normalize, chunks, columns (a rectangle's
                         column names), fingerprints of the trees, the
                         sets' provenance, complete
      matrix/            n x m, in chunks x chunks chunks: tile (bi, bj) of
                         the grid is chunk (bi, bj), compressed; written
                         as chunk files where the store is a local folder
      tiles/             one uint8 per tile of the grid, each its own chunk:
                         1 once the tile is stored (a block's transpose too)

A tile's marker is written only after all its chunks are, and by the same
task, so a tile whose worker died part way has no marker and is computed
again on resume; a marker that cannot be read counts as absent. A resumed
run first checks that the store was made from the same trees (a hash of
their binary form, views and names) for the same metric and chunks, and
refuses anything else: results of two runs are never mixed. `complete` is
set once every marker is.
"""

from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass

import numpy as np

from . import _core
from ._tiles import Grid, Tile, compute

FORMAT = 1
TOOL = "tesselkit"


class StoreMismatch(ValueError):
    """The store was made from other trees, another metric or other chunks."""


@dataclass(frozen=True)
class TileCounts:
    """What a run of to_zarr did: tiles of the grid, tiles it computed and
    tiles that an earlier run had already stored."""

    total: int
    computed: int
    skipped: int


def location(path):
    """A local path as an absolute str (workers may run elsewhere); a URL or
    a zarr store object as given."""
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if isinstance(path, str) and "://" not in path:
        return os.path.abspath(path)
    return path


def fingerprint(trees) -> str:
    """A hash of the trees as the store's cells depend on them: the set's
    binary form, the view's positions in it and the trees' names."""
    digest = hashlib.blake2b(digest_size=16)
    digest.update(trees._trees.to_bytes())
    digest.update(trees.indices.tobytes())
    for name in trees.names:
        digest.update(name.encode("utf-8", "surrogatepass") + b"\0")
    return digest.hexdigest()


def describe(trees, other, measure, chunk, burnin=None) -> dict:
    """The store's attributes. Burnin and thin come from the set's
    provenance; a burnin given here (as callers once had to) wins."""
    from . import __version__

    made = trees.provenance
    return {
        "tool": TOOL,
        "format": FORMAT,
        "version": __version__,
        "metric": measure.name,
        "normalize": measure.normalize,
        "params": dict(measure.params),
        "dtype": measure.dtype.name,
        "chunks": chunk,
        "rooted": trees.rooted,
        "burnin": made.get("burnin") if burnin is None else burnin,
        "thin": made.get("thin"),
        "provenance": made,
        "columns_provenance": None if other is None else other.provenance,
        "names": trees.names,
        "leaf_names": trees.leaf_names,
        "columns": None if other is None else other.names,
        "paths": trees.paths,
        "fingerprint": fingerprint(trees),
        "columns_fingerprint": None if other is None else fingerprint(other),
        "complete": False,
    }


# Chosen by measurement (`python bench/dask_bench.py codecs`): on RF tiles
# of an MCMC sample and KF tiles of distinct trees, lz4 at level 5 over
# bytes shuffled by significance encodes fastest of the blosc codecs tried
# (lz4, zstd, blosclz at levels 1, 3, 5, bit or byte shuffled) and packs
# RF tiles tighter than lz4 at level 1; zstd packs tighter but encodes at
# a third of the speed, which every tile of a store would pay.
CODEC = {"cname": "lz4", "clevel": 5, "shuffle": "shuffle"}


def _compressor(dtype: np.dtype):
    from zarr.codecs import BloscCodec

    return BloscCodec(**CODEC)


def _is_ours(path) -> bool | None:
    """True for a tesselkit store at `path`, False for anything else there,
    None when there is nothing."""
    import zarr

    local = isinstance(path, str) and "://" not in path
    if local and not os.path.exists(path):
        return None
    try:
        group = zarr.open_group(store=path, mode="r")
    except (FileNotFoundError, zarr.errors.BaseZarrError):
        return False if local else None
    return group.attrs.get("tool") == TOOL


def create(path, attrs: dict, grid: Grid, dtype: np.dtype):
    """A new store for `attrs`, replacing a tesselkit store at `path` but
    nothing else."""
    import zarr

    if _is_ours(path) is False:
        raise FileExistsError(f"{path} exists and is not a tesselkit store; remove it or choose another path")
    group = zarr.open_group(store=path, mode="w")
    group.create_array(
        "matrix",
        shape=(grid.n, grid.m),
        chunks=(grid.chunk, grid.chunk),
        dtype=dtype,
        compressors=_compressor(dtype),
        fill_value=0,
    )
    group.create_array(
        "tiles",
        shape=(grid.row_blocks, grid.col_blocks),
        chunks=(1, 1),
        dtype=np.uint8,
        compressors=None,
        fill_value=0,
    )
    # The attributes last, in one write: a store without them is not taken
    # for ours.
    group.update_attributes(attrs)
    return group


def open_to_resume(path, attrs: dict):
    """The store at `path` if it holds the same matrix as `attrs` describes
    (StoreMismatch otherwise), or None when there is none."""
    import zarr

    ours = _is_ours(path)
    if ours is None:
        return None
    if not ours:
        raise StoreMismatch(f"{path} is not a tesselkit store; cannot resume into it")
    group = zarr.open_group(store=path, mode="r+")
    stored = dict(group.attrs)
    checks = [
        ("format", "was written in another layout"),
        ("metric", "holds {stored} distances, not {wanted}"),
        ("normalize", "has normalize={stored}, not {wanted}"),
        ("params", "was computed with {stored}, not {wanted}"),
        ("dtype", "holds {stored} cells, not {wanted}"),
        ("chunks", "was written in chunks of {stored}, not {wanted}; resume with chunks={stored}"),
        ("rooted", "holds rooted={stored} trees, not rooted={wanted}"),
        ("fingerprint", "was made from other trees (or the same trees read differently)"),
        ("columns_fingerprint", "was made against another reference set"),
    ]
    for key, why in checks:
        if stored.get(key) != attrs[key]:
            shown = {"metric": str.upper}.get(key, str)
            raise StoreMismatch(
                f"cannot resume into {path}: the store "
                + why.format(stored=shown(str(stored.get(key))), wanted=shown(str(attrs[key])))
            )
    return group


def stored_tiles(group, grid: Grid) -> np.ndarray:
    """Which tiles of the grid the store holds: a boolean (row blocks x
    column blocks) array."""
    markers = group["tiles"]
    try:
        return np.asarray(markers[...]) == 1
    except Exception:
        # Some marker chunk cannot be read (cut short when its writer
        # died): read one by one and count those as absent.
        done = np.zeros(markers.shape, bool)
        for bi in range(markers.shape[0]):
            for bj in range(markers.shape[1]):
                try:
                    done[bi, bj] = markers[bi, bj] == 1
                except Exception:
                    pass
        return done


def write_tile(path, tile: Tile, cells: np.ndarray) -> None:
    """Stores a computed tile (and a block's transpose below the diagonal),
    then its marker."""
    chunks = _chunks_of(path)
    chunks.put((tile.bi, tile.bj), cells)
    if tile.kind == "block":
        below = np.empty((cells.shape[1], cells.shape[0]), cells.dtype)
        _core.transpose(cells, below)
        chunks.put((tile.bj, tile.bi), below)
    chunks.mark(tile.bi, tile.bj)


def _chunks_of(path) -> "_FileChunks | _ZarrChunks":
    """How this process writes whole chunks into the store at `path`: as
    files, for a store in a local folder laid out as `create` lays it out;
    through zarr for any other."""
    writer = _WRITERS.get(path)
    if writer is None:
        writer = _WRITERS[path] = _FileChunks.of(path) or _ZarrChunks(path)
    return writer


_WRITERS: dict = {}


class _ZarrChunks:
    def __init__(self, path) -> None:
        import zarr

        self.matrix = zarr.open_array(store=path, path="matrix", mode="r+")
        self.markers = zarr.open_array(store=path, path="tiles", mode="r+")
        self.chunk = self.matrix.chunks[0]

    def put(self, at: tuple[int, int], cells: np.ndarray) -> None:
        r0, c0 = at[0] * self.chunk, at[1] * self.chunk
        self.matrix[r0 : r0 + cells.shape[0], c0 : c0 + cells.shape[1]] = cells

    def mark(self, bi: int, bj: int) -> None:
        self.markers[bi, bj] = 1


class _FileChunks:
    """Whole chunks encoded here and written as the files zarr reads
    ("matrix/c/<row>/<column>", edge chunks padded to full size with the
    fill value), each by a rename so that it is never seen half written:
    zarr's own writing costs several times the encoding."""

    def __init__(self, folder: str, chunk: int, dtype: np.dtype, codec) -> None:
        self.folder, self.chunk, self.dtype, self.codec = folder, chunk, dtype, codec

    @classmethod
    def of(cls, path) -> "_FileChunks | None":
        import json

        import numcodecs

        if not isinstance(path, str) or "://" in path:
            return None
        try:
            with open(os.path.join(path, "matrix", "zarr.json"), encoding="utf-8") as f:
                meta = json.load(f)
        except (OSError, ValueError):
            return None
        codecs = meta.get("codecs", [])
        layout = (
            meta.get("chunk_key_encoding") == {"name": "default", "configuration": {"separator": "/"}}
            and meta.get("fill_value") == 0
            and len(codecs) == 2
            and codecs[0] == {"name": "bytes", "configuration": {"endian": "little"}}
            and codecs[1].get("name") == "blosc"
            and {k: codecs[1]["configuration"].get(k) for k in CODEC} == CODEC
        )
        if not layout:
            return None
        shuffle = {"noshuffle": numcodecs.Blosc.NOSHUFFLE, "shuffle": numcodecs.Blosc.SHUFFLE,
                   "bitshuffle": numcodecs.Blosc.BITSHUFFLE}[CODEC["shuffle"]]
        codec = numcodecs.Blosc(cname=CODEC["cname"], clevel=CODEC["clevel"], shuffle=shuffle)
        chunk = meta["chunk_grid"]["configuration"]["chunk_shape"][0]
        return cls(path, chunk, np.dtype(meta["data_type"]).newbyteorder("<"), codec)

    def put(self, at: tuple[int, int], cells: np.ndarray) -> None:
        if cells.shape != (self.chunk, self.chunk):
            full = np.zeros((self.chunk, self.chunk), self.dtype)
            full[: cells.shape[0], : cells.shape[1]] = cells
            cells = full
        self._write(os.path.join("matrix", "c", str(at[0]), str(at[1])),
                    self.codec.encode(np.ascontiguousarray(cells, dtype=self.dtype)))

    def mark(self, bi: int, bj: int) -> None:
        self._write(os.path.join("tiles", "c", str(bi), str(bj)), b"\x01")

    def _write(self, key: str, data) -> None:
        target = os.path.join(self.folder, key)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        part = f"{target}.{os.getpid()}.part"
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, target)


def compute_and_write(trees, other, measure, path, tile: Tile) -> int:
    """One task of a run: the tile computed and stored; its pairs."""
    cells = np.empty(tile.shape, measure.dtype)
    compute(trees, other, measure, tile, cells)
    write_tile(path, tile, cells)
    return tile.pairs


def finish(group) -> None:
    group.update_attributes({"complete": True})

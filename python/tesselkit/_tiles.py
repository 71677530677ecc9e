"""The tile grid of a distance matrix, and computing one tile.

The square of one tree set, or its rectangle against another, is cut into
blocks of `chunk` trees. Of a square only the tiles on and above the
diagonal are ever computed; the ones below are their transposes:

    square (n x n)                   rectangle (n x m)
    +----+----+--+                   +----+----+--+
    | D  | B  |B |  D diagonal       | R  | R  |R |
    +----+----+--+  B block          +----+----+--+
    | B' | D  |B |  B' transpose     | R  | R  |R |
    +----+----+--+     of a block    +----+----+--+
    | B' | B' |D |
    +----+----+--+

Each tile is one block call of the tree set
(`ts[r0:r1].distances(ts[c0:c1], metric=...)`, or without the columns on
the diagonal), so its cells are the full matrix's cells. Tiles are listed row by row, left to right: reductions add their
per-tile parts in this order, which fixes every float sum.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass

import numpy as np

from ._metrics import Measure

DEFAULT_CHUNK = 4096


@dataclass(frozen=True)
class Tile:
    bi: int  # block row and column in the grid
    bj: int
    r0: int  # row trees r0 .. r1-1, column trees c0 .. c1-1
    r1: int
    c0: int
    c1: int
    kind: str  # "diagonal", "block" or "rectangle", as the kernels take it

    @property
    def shape(self) -> tuple[int, int]:
        return (self.r1 - self.r0, self.c1 - self.c0)

    @property
    def pairs(self) -> int:
        rows, cols = self.shape
        return rows * (rows - 1) // 2 if self.kind == "diagonal" else rows * cols


@dataclass(frozen=True)
class Grid:
    n: int  # row trees
    m: int  # column trees (n for a square)
    chunk: int
    square: bool

    @classmethod
    def of(cls, trees, other, chunk) -> "Grid":
        chunk = check_chunk(chunk)
        n = len(trees)
        return cls(n, n if other is None else len(other), chunk, other is None)

    @property
    def row_blocks(self) -> int:
        return -(-self.n // self.chunk)

    @property
    def col_blocks(self) -> int:
        return -(-self.m // self.chunk)

    def tile(self, bi: int, bj: int) -> Tile:
        c = self.chunk
        if self.square:
            kind = "diagonal" if bi == bj else "block"
        else:
            kind = "rectangle"
        return Tile(bi, bj, bi * c, min(self.n, (bi + 1) * c), bj * c, min(self.m, (bj + 1) * c), kind)

    def tiles(self) -> list[Tile]:
        """The tiles to compute, row by row: of a square those on and above
        the diagonal."""
        return [
            self.tile(bi, bj)
            for bi in range(self.row_blocks)
            for bj in range(bi if self.square else 0, self.col_blocks)
        ]

    @property
    def pairs(self) -> int:
        return self.n * (self.n - 1) // 2 if self.square else self.n * self.m


def check_chunk(chunk) -> int:
    if isinstance(chunk, bool) or not isinstance(chunk, (int, np.integer)):
        raise TypeError(f"chunks must be an int, not {type(chunk).__name__}")
    chunk = operator.index(chunk)
    if chunk < 1:
        raise ValueError(f"chunks must be at least 1, got {chunk}")
    return chunk


def compute(trees, other, measure: Measure, tile: Tile, out: np.ndarray) -> np.ndarray:
    """Tile `tile` of the grid by `measure`, written into `out` (C-contiguous,
    the tile's shape) and returned."""
    rows = trees[tile.r0 : tile.r1]
    cols = None if tile.kind == "diagonal" else (trees if other is None else other)[tile.c0 : tile.c1]
    return rows.distances(cols, out=out, **measure.options())


def buffer(grid: Grid, dtype: np.dtype) -> np.ndarray:
    """Memory for the largest tile of the grid, reused tile after tile."""
    return np.empty(min(grid.chunk, grid.n) * min(grid.chunk, grid.m), dtype)


def tile_view(buf: np.ndarray, tile: Tile) -> np.ndarray:
    rows, cols = tile.shape
    return buf[: rows * cols].reshape(rows, cols)

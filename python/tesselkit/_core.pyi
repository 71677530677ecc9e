from typing import Callable, Iterable

from tesselmark import ProgressCounter

_Progress = ProgressCounter | Callable[[int, int], object] | None

__version__: str

class Trees:
    @property
    def leaf_names(self) -> list[str]: ...
    @property
    def tree_count(self) -> int: ...
    @property
    def split_count(self) -> int: ...
    @property
    def rooted(self) -> bool: ...
    @property
    def has_lengths(self) -> bool: ...
    def to_bytes(self) -> bytes: ...
    def distances(
        self,
        metric: str,
        rows: object,
        other: Trees | None,
        cols: object,
        out: object,
        condensed: bool,
        normalize: bool,
        progress: _Progress,
    ) -> None: ...
    def splits(self, rows: object, lengths: bool, matrix: object = ..., bits: object = ...) -> tuple[int, int] | None: ...
    def split_sizes(self, rows: object, out: object) -> None: ...

def from_newick(
    texts: Iterable[str],
    translate_maps: list[dict[str, str]],
    map_indices: list[int],
    rooted: bool,
    lengths: bool,
    progress: _Progress,
    leaves: str | list[str] | None,
    names: list[str] | None = None,
) -> tuple[Trees, bytes | None]: ...
def from_bytes(data: bytes) -> Trees: ...
def file_texts(
    path: bytes, display: str, stem: str
) -> (
    tuple[tuple[list[str], bytes, bytes, bytes, bytes, list[tuple[int, dict[str, str], list[str] | None]]], None]
    | tuple[None, tuple[int | None, str]]
): ...
def pairwise_text(raw: bytes) -> str: ...
def read_files(
    inputs: list[tuple[str, str, bytes, Callable[[], tuple[object, object]] | None]],
    burnin: int | float,
    thin: int,
    rooted: bool,
    lengths: bool,
    total: int,
    progress: _Progress,
    leaves: str | list[str] | None,
) -> tuple[Trees | None, list[str], bytes, bytes, list[int], bytes | None]: ...
def crc32(data: object, value: int = 0) -> int: ...

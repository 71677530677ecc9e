"""A slow, plain reference for tree distances, used as the tests' oracle.

Trees are explicit `Node` objects; a split is a frozenset of leaf names and
nothing here hashes, packs or interns anything, so a fault in the module's
keys, shards or dense/sparse layout cannot be mirrored by a fault here.

One idea to hold on to: every edge of a tree is mapped to the split it
induces, and edges that induce the same split (a unary chain, the two edges
of a bifurcating root, an unrooted edge with all leaves but one below it,
which is the pendant edge of the leaf outside) add their lengths into one.
"""

from __future__ import annotations

import os
import random
import re
import struct
from dataclasses import dataclass, field

import numpy as np
import pytest


@dataclass(eq=False)  # identity, not structure: nodes are graph vertices
class Node:
    name: str | None = None
    children: list["Node"] = field(default_factory=list)
    length: float | None = None
    label: str | None = None  # an internal node label; readers skip it


def leaves(node: Node) -> list[str]:
    out, stack = [], [node]
    while stack:
        v = stack.pop()
        if v.children:
            stack.extend(reversed(v.children))
        else:
            out.append(v.name)
    return out


def byte_order(names) -> list[str]:
    return sorted(names, key=lambda s: s.encode())


# ---------------------------------------------------------------- generation


def leaf_name_set(rng: random.Random, n: int) -> list[str]:
    """Unique names mixing cases so that byte order differs from case-blind."""
    prefixes = ["t", "T", "a", "B", "z_", "Q"]
    names = set()
    while len(names) < n:
        names.add(f"{rng.choice(prefixes)}{rng.randrange(10 * n)}")
    out = list(names)
    rng.shuffle(out)
    return out


def random_length(rng: random.Random, dyadic: bool, negative: bool = False) -> float:
    """Dyadic lengths add exactly in any order, for byte-exact comparisons."""
    if dyadic:
        value = rng.randrange(0, 4096) / 1024
    else:
        value = rng.choice([0.0, rng.uniform(0.0, 1.0), rng.expovariate(20.0)])
    if negative and rng.random() < 0.3:
        value = -value
    return value


def random_tree(rng: random.Random, names, max_degree: int = 2) -> Node:
    nodes = [Node(name=x) for x in names]
    rng.shuffle(nodes)
    root_degree = rng.choice([2, 3]) if len(nodes) >= 3 else len(nodes)
    while len(nodes) > root_degree:
        k = rng.randint(2, max(2, min(max_degree, len(nodes) - 1)))
        group = [nodes.pop(rng.randrange(len(nodes))) for _ in range(k)]
        nodes.append(Node(children=group))
    return Node(children=nodes)


def copy_tree(node: Node) -> Node:
    return Node(node.name, [copy_tree(c) for c in node.children], node.length, node.label)


def internal_nodes(root: Node) -> list[tuple[Node, Node]]:
    """(parent, child) for every non-root internal child."""
    out, stack = [], [root]
    while stack:
        v = stack.pop()
        for c in v.children:
            if c.children:
                out.append((v, c))
                stack.append(c)
    return out


def all_nodes(root: Node) -> list[Node]:
    out, stack = [], [root]
    while stack:
        v = stack.pop()
        out.append(v)
        stack.extend(v.children)
    return out


def root_on_leaf(root: Node, leaf: Node) -> Node:
    """The same unrooted topology drawn with `leaf` as one of two root children."""
    parent = {id(c): v for v in all_nodes(root) for c in v.children}
    path = [leaf]
    while path[-1] is not root:
        path.append(parent[id(path[-1])])
    for k in range(len(path) - 1, 1, -1):  # hang each upper node below its lower one
        upper, lower = path[k], path[k - 1]
        upper.children.remove(lower)
        lower.children.append(upper)
    path[1].children.remove(leaf)
    # Leave no unary node behind: the old root, or the leaf's parent.
    if len(root.children) == 1 and root is not path[1]:
        holder = path[-2]
        holder.children[holder.children.index(root)] = root.children[0]
    rest = path[1] if len(path[1].children) > 1 else path[1].children[0]
    return Node(children=[leaf, rest])


def perturb(rng: random.Random, base: Node, *, swaps: int, collapse: float,
            unary: float, dyadic: bool, negative: bool, lengths_missing: float,
            labels: float, leaf_root: float) -> Node:
    """A variant of `base` that shares many, not all, of its splits."""
    tree = copy_tree(base)
    if rng.random() < leaf_root:
        tree = root_on_leaf(tree, rng.choice([v for v in all_nodes(tree) if not v.children]))
    leaf_nodes = [v for v in all_nodes(tree) if not v.children]
    for _ in range(swaps):
        a, b = rng.sample(leaf_nodes, 2)
        a.name, b.name = b.name, a.name
    for parent, child in internal_nodes(tree):
        if rng.random() < collapse and child in parent.children:
            at = parent.children.index(child)
            parent.children[at:at + 1] = child.children
    for v in all_nodes(tree):
        rng.shuffle(v.children)
        for i, c in enumerate(v.children):
            while rng.random() < unary:
                c = Node(children=[c])
            v.children[i] = c
    if rng.random() < unary:
        tree = Node(children=[tree])
    for v in all_nodes(tree):
        v.length = (None if rng.random() < lengths_missing
                    else random_length(rng, dyadic, negative))
        if v.children and rng.random() < labels:
            v.label = rng.choice(["95", "n7", "0.88"])
    return tree


def tree_set(rng: random.Random, n_leaves: int, n_trees: int, *, max_degree=2,
             unary=0.0, dyadic=False, negative=False, n_bases=3, swaps=2,
             collapse=0.1, lengths_missing=0.05, labels=0.0, leaf_root=0.3):
    names = leaf_name_set(rng, n_leaves)
    bases = [random_tree(rng, names, max_degree) for _ in range(n_bases)]
    trees = [perturb(rng, rng.choice(bases), swaps=rng.randrange(swaps + 1),
                     collapse=collapse, unary=unary, dyadic=dyadic,
                     negative=negative, lengths_missing=lengths_missing,
                     labels=labels, leaf_root=leaf_root)
             for _ in range(n_trees)]
    return names, trees


def translate_maps(rng: random.Random, names):
    """Two maps with different labels for the same names: numbers, and words."""
    numbers = list(range(1, len(names) + 1))
    rng.shuffle(numbers)
    by_number = {str(k): x for k, x in zip(numbers, names)}
    by_word = {f"L{k}x": x for k, x in zip(reversed(numbers), names)}
    return [by_number, by_word]


def write_set(rng: random.Random, trees, names, translate: bool):
    """Texts, translate maps and map indices for a call; with `translate`
    the trees alternate between two maps, so the same name is written under
    two different labels."""
    if translate:
        maps = translate_maps(rng, names)
        indices = [i % 2 for i in range(len(trees))]
    else:
        maps, indices = [{}], [0] * len(trees)
    texts = [to_newick(t, maps[k] if translate else None,
                       root_length=rng.choice([None, 0.25]))
             for t, k in zip(trees, indices)]
    return texts, maps, indices


# ------------------------------------------------------------------- writing


def to_newick(root: Node, translate: dict[str, str] | None = None,
              root_length: float | None = None) -> str:
    """Newick text of `root`; `translate` maps label -> name, as a reader uses it.

    Lengths are written with repr(), which reads back as the same double.
    """
    label_of = {v: k for k, v in translate.items()} if translate else {}
    out: list[str] = []
    # An explicit stack, so deep unary chains and caterpillars cannot hit
    # the recursion limit.
    stack: list[Node | str] = [root]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            out.append(v)
            continue
        length = root_length if v is root else v.length
        suffix = "" if length is None else ":" + repr(float(length))
        if not v.children:
            out.append(label_of.get(v.name, v.name) + suffix)
            continue
        out.append("(")
        items: list[Node | str] = []
        for i, c in enumerate(v.children):
            if i:
                items.append(",")
            items.append(c)
        items.append(")" + (v.label or "") + suffix)
        stack.extend(reversed(items))
    return "".join(out) + ";"


def parse_plain(text: str) -> Node:
    """Reads the plain subset that `to_newick` writes: no comments, no quotes."""
    stack = [Node()]  # a holder whose only child becomes the root
    last: Node | None = None
    for tok in re.findall(r"[(),;]|:[^(),;]*|[^(),;:]+", text):
        if tok == "(":
            last = Node()
            stack[-1].children.append(last)
            stack.append(last)
            last = None
        elif tok == ",":
            last = None
        elif tok == ")":
            last = stack.pop()
        elif tok == ";":
            break
        elif tok[0] == ":":
            last.length = float(tok[1:])
        elif last is None:
            last = Node(name=tok.strip())
            stack[-1].children.append(last)
        else:
            last.label = tok
    return stack[0].children[0]


# ------------------------------------------------------------------- splits


def post_order(root: Node) -> list[Node]:
    out, stack = [], [(root, False)]
    while stack:
        v, done = stack.pop()
        if done or not v.children:
            out.append(v)
        else:
            stack.append((v, True))
            stack.extend((c, False) for c in reversed(v.children))
    return out


def splits(root: Node, rooted: bool) -> dict[frozenset, float]:
    """Every split of the tree (pendant edges included) -> its total length.

    Rooted: the clade below each edge, the all-leaves clade excluded.
    Unrooted: the side without the byte-wise first leaf; a pendant edge is
    the singleton of its leaf, and an edge with all leaves but one below it
    is that outside leaf's pendant edge.
    """
    everything = frozenset(leaves(root))
    n = len(everything)
    first = byte_order(everything)[0]
    below: dict[int, frozenset] = {}
    total: dict[frozenset, float] = {}
    # Inner edges come first, so a chain adds its lengths bottom-up.
    for v in post_order(root):
        side = (frozenset().union(*(below[id(c)] for c in v.children))
                if v.children else frozenset([v.name]))
        below[id(v)] = side
        s = len(side)
        if v is root or s == n:
            continue
        if rooted or s == 1:
            key = side
        elif s == n - 1:
            key = everything - side
        else:
            key = side if first not in side else everything - side
        length = 0.0 if v.length is None else float(v.length)
        total[key] = total[key] + length if key in total else length
    return total


def dense_table(split_sets: list[dict]) -> tuple[np.ndarray, np.ndarray]:
    """Presence (bool) and length (0.0 where absent) over the union of splits."""
    columns = {s: c for c, s in enumerate({s for ss in split_sets for s in ss})}
    present = np.zeros((len(split_sets), len(columns)), dtype=bool)
    length = np.zeros((len(split_sets), len(columns)))
    for t, ss in enumerate(split_sets):
        for s, x in ss.items():
            present[t, columns[s]] = True
            length[t, columns[s]] = x
    return present, length


def distances(split_sets: list[dict]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """RF (splits in exactly one tree), KF (sqrt of summed squared length
    differences) and wRF (summed absolute differences), a missing split
    counting as length 0.0. NaN lengths propagate."""
    present, length = dense_table(split_sets)
    t = len(split_sets)
    rf = np.zeros((t, t), dtype=np.int64)
    kf = np.zeros((t, t))
    wrf = np.zeros((t, t))
    for i in range(t):
        rf[i] = (present[i] ^ present).sum(axis=1)
        diff = length[i] - length
        kf[i] = np.sqrt((diff * diff).sum(axis=1))
        wrf[i] = np.abs(diff).sum(axis=1)
        kf[i, i] = wrf[i, i] = 0.0
    return rf, kf, wrf


def scales(split_sets: list[dict]) -> tuple[np.ndarray, np.ndarray]:
    """Per tree, the sum of squared and of absolute lengths: the magnitudes on
    which a computation through Ti + Tj - 2*(shared sum) rounds."""
    _, length = dense_table(split_sets)
    return (length * length).sum(axis=1), np.abs(length).sum(axis=1)


# ------------------------------------------------------------------ exports


def membership_mask(split: frozenset, index: dict[str, int]) -> int:
    mask = 0
    for x in split:
        mask |= 1 << index[x]
    return mask


def column_key(mask: int, n: int) -> tuple[int, ...]:
    """Membership as little-endian 64-bit words, word 0 compared first."""
    words = (n + 63) // 64
    return tuple((mask >> (64 * w)) & ((1 << 64) - 1) for w in range(words))


@dataclass
class Exports:
    leaf_names: list[str]
    columns: list[frozenset]
    presence: bytes
    branch_lengths: bytes
    bipartitions: bytes


def exports(split_sets: list[dict]) -> Exports:
    names = byte_order(set().union(*(set().union(*s.keys()) for s in split_sets)))
    n = len(names)
    index = {x: i for i, x in enumerate(names)}
    masks = {s: membership_mask(s, index) for ss in split_sets for s in ss}
    columns = sorted(masks, key=lambda s: column_key(masks[s], n))
    col = {s: c for c, s in enumerate(columns)}
    presence = bytearray(len(split_sets) * len(columns))
    lengths = [0.0] * (len(split_sets) * len(columns))
    for t, ss in enumerate(split_sets):
        for s, x in ss.items():
            presence[t * len(columns) + col[s]] = 1
            lengths[t * len(columns) + col[s]] = x
    width = (n + 7) // 8
    bip = b"".join(masks[s].to_bytes(width, "little") for s in columns)
    return Exports(names, columns, bytes(presence),
                   struct.pack(f"<{len(lengths)}d", *lengths), bip)


# --------------------------------------------------------------- fingerprints


MASK64 = (1 << 64) - 1


def fingerprints(n: int, seed: int = 0x243F6A8885A308D3) -> list[int]:
    """128-bit leaf fingerprints: SplitMix64 outputs 2i+1 (high), 2i+2 (low)."""
    state = seed
    def draw():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)
    out = []
    for _ in range(n):
        high = draw()
        out.append((high << 64) | draw())
    return out


def zero_xor_subsets(values: list[int]):
    """Yields index sets whose values XOR to 0, by elimination over GF(2).

    Each reduced row carries the set of original indices that make it up,
    so every value that reduces to zero names one dependent subset.
    """
    basis: dict[int, tuple[int, int]] = {}  # pivot bit -> (value, index bitmask)
    for i, v in enumerate(values):
        used = 1 << i
        while v:
            top = v.bit_length() - 1
            if top not in basis:
                basis[top] = (v, used)
                break
            bv, bused = basis[top]
            v ^= bv
            used ^= bused
        else:
            yield frozenset(k for k in range(len(values)) if used >> k & 1)


# ------------------------------------------------------- calling the module


def call(fn, texts, *, rooted=False, maps=None, indices=None, names=None):
    """Runs one pairwise function over `texts`; by default no translation."""
    names = [f"tree{i}" for i in range(len(texts))] if names is None else names
    maps = [{}] if maps is None else maps
    indices = [0] * len(texts) if indices is None else indices
    return fn(names, iter(texts), maps, indices, rooted)


def square(values, n: int, dtype: str) -> np.ndarray:
    """An n x n matrix from little-endian bytes (dtype '<u4' or '<f8') or a flat list."""
    if isinstance(values, (bytes, bytearray)):
        assert len(values) == n * n * np.dtype(dtype).itemsize
        return np.frombuffer(values, dtype=dtype).reshape(n, n)
    assert len(values) == n * n and all(type(x) is float for x in values)
    return np.array(values, dtype=np.float64).reshape(n, n)


@pytest.fixture
def seeded_rng():
    """A random.Random whose seed is printed (and shown on failure);
    TESSELMARK_TEST_SEED repeats a run."""
    seed = int(os.environ.get("TESSELMARK_TEST_SEED", random.randrange(2**32)))
    print(f"random seed {seed} (TESSELMARK_TEST_SEED={seed} repeats it)")
    return random.Random(seed)

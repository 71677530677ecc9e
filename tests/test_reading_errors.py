"""Reading errors that need constructed inputs: colliding split keys, and a
malformed tree found in the first or a later batch of parallel parsing."""

import re
from functools import reduce

import pytest

import reference as R

import tesselmark as tm

ALL_FUNCTIONS = [
    tm.pairwise_rf_from_newick_iter, tm.pairwise_rf_with_snapshots_from_newick_iter,
    tm.pairwise_kf_from_newick_iter, tm.pairwise_wrf_from_newick_iter,
    tm.pairwise_kf_with_snapshots_from_newick_iter, tm.pairwise_wrf_with_snapshots_from_newick_iter,
]
COLLISION = "Tree {} has two different splits with the same split key. The leaf names collide; rename a taxon."


def test_fingerprints_of_the_reference_generator():
    # Guards the construction below: the first two fingerprints as published.
    assert R.fingerprints(2) == [0x2CB0F69F4ABEA2219417034723148989, 0xDD555950609DFE03DBAFB150DEB12800]


def colliding_halves(n: int) -> tuple[list[int], list[int]]:
    """Two disjoint, equally large leaf-index sets with equal fingerprint XOR.

    Beyond 128 leaves the fingerprints are linearly dependent; a dependent
    set S of even size splits into halves whose keys are equal (their XOR
    is S's, which is 0). Two odd dependent sets give an even one by their
    symmetric difference.
    """
    f = R.fingerprints(n)
    subsets = list(R.zero_xor_subsets(f))
    even = [s for s in subsets if len(s) % 2 == 0]
    if not even:
        even = [subsets[0] ^ subsets[1]]
    s = sorted(even[0])
    half_a, half_b = s[: len(s) // 2], s[len(s) // 2:]
    key = lambda idx: reduce(lambda x, y: x ^ y, (f[i] for i in idx))
    assert key(half_a) == key(half_b) and 2 <= len(half_a) == len(half_b) <= n // 2
    return half_a, half_b


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("position", [0, 2])
def test_colliding_splits_are_an_error(position, rooted):
    n = 140
    names = [f"L{i:03d}" for i in range(n)]  # byte order = leaf index order
    half_a, half_b = colliding_halves(n)
    rest = [i for i in range(n) if i not in set(half_a) | set(half_b)]
    group = lambda idx: "(" + ",".join(names[i] for i in idx) + ")"
    colliding = "(" + ",".join([group(half_a), group(half_b)] + [names[i] for i in rest]) + ");"
    plain = "(" + ",".join(names) + ");"
    texts = [plain] * 4
    texts[position] = colliding
    for fn in ALL_FUNCTIONS:
        with pytest.raises(ValueError, match=f"^{re.escape(COLLISION.format(position))}$"):
            R.call(fn, texts, rooted=rooted)


@pytest.mark.parametrize("position", [2, 5000])
def test_malformed_tree_is_named_by_its_index(position):
    # Up to 4096 trees are parsed per batch: tree 5000 lies in a later one.
    count = 6000

    def texts():
        for i in range(count):
            yield "((A,B),(C,D);" if i == position else "((A,B),(C,D));"

    for fn in (tm.pairwise_rf_from_newick_iter, tm.pairwise_kf_with_snapshots_from_newick_iter):
        message = f"Failed to parse newick at index {position}: a '(' is never closed"
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            fn([str(i) for i in range(count)], texts(), [{}], [0] * count, False)


PULLS_AFTER_ERROR = """
import tesselmark as tm

pulled = 0

def texts():
    global pulled
    for i in range(10000):
        pulled += 1
        yield "((A,B),(C,D);" if i == {position} else "((A,B),(C,D));"

try:
    tm.pairwise_rf_from_newick_iter([str(i) for i in range(10000)], texts(), [{{}}], [0] * 10000)
except ValueError as error:
    print(pulled, error)
"""


@pytest.mark.parametrize("one_cpu", [True, False], ids=["one-cpu", "all-cpus"])
@pytest.mark.parametrize("position", [2, 4096, 5000])
def test_a_malformed_tree_ends_reading_after_its_batch(run_script, position, one_cpu):
    # The first tree is read alone, then batches of 4096 of these small
    # trees: the batch holding the malformed tree is pulled to its end and
    # no further, whether the pool parses it after the pulls or meanwhile.
    proc = run_script(PULLS_AFTER_ERROR.format(position=position), one_cpu=one_cpu)
    assert proc.returncode == 0, proc.stderr[-3000:]
    batch_end = 1 + 4096 * ((position - 1) // 4096 + 1)
    assert proc.stdout == (f"{batch_end} Failed to parse newick at index {position}: "
                           "a '(' is never closed\n")

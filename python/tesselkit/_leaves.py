"""Which taxa trees are compared on: the `leaves=` rule of reading and of
every distance call, and the checks that two sets can be compared at all.

    "same"           every tree must have the same taxa (None here)
    "common"         every tree pruned to the taxa all trees have
    ["A", "B", ...]  every tree pruned to these taxa, which it must have

Messages name up to three taxa and then how many more there are.
"""

from __future__ import annotations

MIN_TAXA = 4


def leaf_choice(leaves):
    """None for "same", "common", or the chosen taxa as a list of str."""
    if isinstance(leaves, str):
        if leaves == "same":
            return None
        if leaves == "common":
            return leaves
        raise ValueError(f"leaves must be 'same', 'common' or a list of taxon names, not {leaves!r}")
    try:
        chosen = list(leaves)
    except TypeError:
        raise TypeError(f"leaves must be 'same', 'common' or a list of taxon names, not {type(leaves).__name__}") from None
    for name in chosen:
        if not isinstance(name, str):
            raise TypeError(f"the chosen leaves must be str, not {type(name).__name__}")
    return chosen


def checked_taxa(chosen: list[str], have: list[str]) -> list[str]:
    """The chosen taxa sorted, or the ValueError a reader gives for them."""
    kept = sorted(chosen)
    twice = sorted({a for a, b in zip(kept, kept[1:]) if a == b})
    if twice:
        raise ValueError(f"the chosen taxa repeat {some(twice)}")
    absent = sorted(set(kept) - set(have))
    if absent:
        raise ValueError(f"the tree set has no taxon {some(absent)} of the chosen taxa")
    if len(kept) < MIN_TAXA:
        raise ValueError(f"only {len(kept)} taxa are chosen ({some(kept)}); at least {MIN_TAXA} are needed")
    return kept


def on_leaves(a, b, choice):
    """Both tree sets cut down to the taxa `choice` names ("common": those
    of both)."""
    if choice == "common":
        if b is None or a.leaf_names == b.leaf_names:
            return a, b
        kept = sorted(set(a.leaf_names) & set(b.leaf_names))
        if len(kept) < MIN_TAXA:
            shown = f"only {len(kept)} ({some(kept)})" if kept else "no taxon"
            raise ValueError(f"the two tree sets have {shown} in common; at least {MIN_TAXA} are needed")
        choice = kept
    return a.prune(choice), (None if b is None else b.prune(choice))


def check_comparable(a, b) -> None:
    """Two tree sets must have the same taxa and rooting to be compared."""
    if a.rooted != b.rooted:
        raise ValueError("cannot compare a rooted tree set with an unrooted one")
    la, lb = a.leaf_names, b.leaf_names
    if la != lb:
        only_a = sorted(set(la) - set(lb))
        only_b = sorted(set(lb) - set(la))
        parts = []
        if only_a:
            parts.append(f"only in the first set: {some(only_a)}")
        if only_b:
            parts.append(f"only in the second set: {some(only_b)}")
        raise ValueError(
            "the two tree sets have different taxa (" + "; ".join(parts) + "); "
            'leaves="common" compares them on the taxa they share'
        )


def some(names: list[str]) -> str:
    """"'A', 'B', 'C' and 2 more"."""
    shown = ", ".join(repr(name) for name in names[:3])
    return shown + (f" and {len(names) - 3} more" if len(names) > 3 else "")

"""VortanEngine.dump: the engine's tree as a Graphviz DOT document. Small engines give the
exact text; a few thousand primitives give every node and leaf exactly once, the same
text for the same input, and a document that Graphviz's dot lays out."""

import collections
import re
import shutil
import subprocess

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, sphere_points

HEADER = 'digraph BVH8 {\n  node [fontname="Arial", fontsize=10];\n  rankdir=TB;\n\n'
TABLE = '    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4" BGCOLOR="#eaffea">\n'
ROOT_TITLE = (
    '      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">'
    "LEAF 0 (Root Leaf)</FONT></B></TD></TR>\n"
)


def root_leaf(com, box, primitives):
    rows = "".join(
        f'      <TR><TD>P{i}</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">{text}'
        "</FONT></TD></TR>\n"
        for i, text in enumerate(primitives)
    )
    return (
        HEADER
        + "  L0 [shape=none, label=<\n"
        + TABLE
        + ROOT_TITLE
        + f'      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: ({com})</I></TD></TR>\n'
        + f'      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">{box}</FONT></TD></TR>\n'
        + rows
        + "    </TABLE>>];\n}\n"
    )


def test_empty_engine(devices):
    empty = np.zeros((0, 3), np.float32)
    assert VortanEngine(devices.array(empty), devices.array(empty)).dump() == "digraph BVH8 {\n}\n"


def test_point_engine_root_leaf_lists_points_in_morton_order(devices):
    points = [[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]]
    normals = [[0.0, -0.5, 0.25], [1.0, 0.0, -0.001]]
    engine = VortanEngine(devices.array(points), devices.array(normals))
    text = engine.dump()
    assert isinstance(text, str)
    assert text == root_leaf(
        "0.5000, 1.0000, 1.5000",
        "AABB Min: (0.000, 0.000, 0.000)<BR/>AABB Max: (1.000, 2.000, 3.000)",
        [
            "Pos:(0.00, 0.00, 0.00) | Norm:(1.00, 0.00, -0.00)",
            "Pos:(1.00, 2.00, 3.00) | Norm:(0.00, -0.50, 0.25)",
        ],
    )


def test_triangle_and_mesh_engines_give_the_same_root_leaf(devices):
    vertices = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 1]], np.float32)
    expected = root_leaf(
        "0.6667, 0.6667, 0.3333",
        "AABB Min: (0.000, 0.000, 0.000)<BR/>AABB Max: (2.000, 2.000, 1.000)",
        ["v0:(0.00, 0.00, 0.00) | v1:(2.00, 0.00, 0.00) | v2:(0.00, 2.00, 1.00)"],
    )
    soup = VortanEngine(devices.array(vertices[None]))
    mesh = VortanEngine(devices.array(vertices), devices.array([[0, 1, 2]], np.uint32))
    assert soup.dump() == expected
    assert mesh.dump() == expected


def statements(text, pattern):
    return re.findall(pattern, text, flags=re.MULTILINE)


def check_tree(text, count):
    """Every node and leaf exactly once, edges and empty slots consistent with the tables."""
    leaves = -(-count // 32)
    nodes = [int(n) for n in statements(text, r"^  N(\d+) \[shape=none")]
    assert sorted(nodes) == list(range(len(nodes)))
    assert nodes[0] == 0
    leaf_tables = [int(m) for m in statements(text, r"^  L(\d+) \[shape=none")]
    assert sorted(leaf_tables) == list(range(leaves))

    internal = statements(text, r"^  N(\d+) -> N(\d+) \[label=\"(\d)\", weight=3\];$")
    to_leaf = statements(text, r'^  N(\d+) -> L(\d+) \[label="(\d)", color="#4CAF50", penwidth=2\];$')
    empty = [int(e) for e in statements(text, r'^  E(\d+) \[label="", shape=point, color=gray\];$')]
    to_empty = statements(text, r"^  N(\d+) -> E(\d+) \[style=dotted, color=gray, arrowhead=none\];$")
    # Every node but the root hangs below exactly one slot; so does every leaf.
    assert sorted(int(c) for _, c, _ in internal) == list(range(1, len(nodes)))
    assert sorted(int(m) for _, m, _ in to_leaf) == list(range(leaves))
    # Empty slots are numbered once through the whole document.
    assert empty == list(range(len(empty)))
    assert [int(e) for _, e in to_empty] == empty
    # Eight slots per node, each shown once, labelled by its slot.
    slots = collections.Counter(int(n) for n, *_ in internal + to_leaf + to_empty)
    assert slots == {n: 8 for n in nodes}
    # Each leaf lists its primitives: 32, the last one the rest.
    for m in range(leaves):
        table = text[text.index(f"  L{m} [shape=none") :]
        table = table[: table.index("    </TABLE>>];")]
        rows = statements(table, r"^      <TR><TD>P(\d+)</TD>")
        expected = min(32, count - 32 * m)
        assert rows == [str(j) for j in range(expected)]
    return len(nodes)


@pytest.fixture(scope="module")
def large_engines(devices):
    vertices, faces = icosphere(4)  # 5120 triangles, 160 leaves
    points, normals = sphere_points(3000)
    return {
        "triangles": (lambda: VortanEngine(devices.array(vertices), devices.array(faces, np.uint32)), len(faces)),
        "points": (lambda: VortanEngine(devices.array(points), devices.array(normals)), len(points)),
    }


@pytest.mark.parametrize("kind", ["triangles", "points"])
def test_large_tree_is_complete_deterministic_and_accepted_by_dot(large_engines, kind):
    build, count = large_engines[kind]
    text = build().dump()
    assert check_tree(text, count) > 1
    assert build().dump() == text

    dot = shutil.which("dot")
    assert dot, "Graphviz's dot is needed (the test command installs Debian's graphviz)"
    run = subprocess.run([dot, "-Tsvg"], input=text, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert "<svg" in run.stdout

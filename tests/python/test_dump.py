"""VortanEngine.dump through the binding: the engine's tree as a Graphviz DOT document.
The exact text of small engines is the C++ suites' (tests/cpp/test_tree_dump*.cpp); here a
few thousand primitives give every node and leaf exactly once, the same text for the same
input and a document that Graphviz's dot lays out, and a mesh the document of its soup."""

import collections
import re
import shutil
import subprocess

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, sphere_points


def test_empty_engine(devices):
    empty = np.zeros((0, 3), np.float32)
    assert VortanEngine(devices.array(empty), devices.array(empty)).dump() == "digraph BVH8 {\n}\n"


def test_a_mesh_gives_the_document_of_its_soup(devices):
    vertices, faces = icosphere(2)  # 320 triangles: ten leaves
    mesh = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    soup = VortanEngine(devices.array(vertices[faces]))
    text = mesh.dump()
    assert isinstance(text, str) and check_tree(text, len(faces)) > 1
    assert soup.dump() == text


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

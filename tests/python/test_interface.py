"""The module's documented surface: its docstring, the signature texts help() shows, the
type stubs shipped beside the modules, and the members that always raise."""

import ast
import importlib
import pathlib
import pydoc

import numpy as np
import pytest

import vortan_module
from vortan_module import VortanEngine
from shapes import icosphere, sphere_points

MODULE_DOC = (
    "GPU-accelerated Differentiable Winding Number Field library.\n"
    "\n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device."
)

SIGNATURES = {
    "__init__": [
        "def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None",
        "def __init__(self, vertices: Array[M, 3; float32; cuda], "
        "triange_indices: Array[N, 3; uint32; cuda]) -> None",
        "def __init__(self, points: Array[N, 3; float32; cuda], "
        "normals: Array[N, 3; float32; cuda]) -> None",
    ],
    "solve_normals": [
        "def solve_normals(pc: Array[N, 3; float32; cuda], extra_points: Array[K, 3; float32; "
        "cuda], extra_wn: Array[K; float32; cuda], pc_wn: Optional[Array[N; float32; cuda]] "
        "= None, alpha_extra: float = 0.2) -> VortanEngine"
    ],
    "compute": [
        "def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, "
        "epsilon: float32 = -1, stream: uint64_t = 0) -> Array"
    ],
    "brute_force": [
        "def brute_force(self, queries: Array[N, 3; float32, cuda], epsilon: float32 = -1, "
        "stream: uint64_t = 0)-> Array"
    ],
    "closest_point": [
        "def closest_point(self, queries: Array[N, 3; float32, cuda], stream: uint64_t = 0) "
        "-> tuple[Array, Array, Array]"
    ],
    "signed_distance": [
        "def signed_distance(self, queries: Array[N, 3; float32, cuda], beta: float32 = -1, "
        "epsilon: float32 = -1, stream: uint64_t = 0, truncate: float32 = inf) -> Array"
    ],
    "grad_scaled_normals": [
        "def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda]) -> "
        "Array[N, 3; float32; cuda]"
    ],
    "grad_points": [
        "def grad_points(self, grad_output: Array[Q; float32; cuda]) -> "
        "Array[N, 3; float32; cucda]"
    ],
    "dump": ["def dump(self) -> str"],
}


def test_module_docstring():
    assert vortan_module.__doc__ == MODULE_DOC
    assert [name for name in dir(vortan_module) if not name.startswith("_")] == ["VortanEngine"]


@pytest.mark.parametrize("member", sorted(SIGNATURES))
def test_signature_texts(member):
    overloads = getattr(VortanEngine, member).__nb_signature__
    assert [signature for signature, _, _ in overloads] == SIGNATURES[member]
    # help() shows each signature without its leading "def ".
    shown = pydoc.render_doc(VortanEngine, renderer=pydoc.plaintext)
    for signature in SIGNATURES[member]:
        assert signature[len("def "):] in shown


def test_scaled_normals_property_signature():
    getter = VortanEngine.scaled_normals.fget
    [(signature, doc, _)] = getter.__nb_signature__
    assert signature == "@property\ndef scaled_normals(self) -> Array[N, 3]"
    assert "(N, 3) float32" in doc
    assert VortanEngine.scaled_normals.fset is None


def stub_functions(body):
    """Names of the functions a stub body defines, an overloaded one once per overload."""
    return sorted(node.name for node in body if isinstance(node, ast.FunctionDef))


@pytest.mark.parametrize("name", ["vortan_module", "hostcuda"])
def test_type_stub_is_shipped_and_declares_the_members(name):
    if name == "hostcuda":
        pytest.importorskip("hostcuda")
    module = importlib.import_module(name)
    stub = pathlib.Path(module.__file__).with_name(f"{name}.pyi")
    tree = ast.parse(stub.read_text(), filename=str(stub))
    assert ast.get_docstring(tree, clean=False).strip() == module.__doc__.strip()
    if name == "hostcuda":
        public = sorted(n for n in dir(module) if not n.startswith("_"))
        assert stub_functions(tree.body) == public
        return
    [engine] = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    assert engine.name == "VortanEngine"
    public = [n for n in dir(VortanEngine) if not n.startswith("_")]
    assert stub_functions(engine.body) == sorted(["__init__"] * 3 + public)
    # The stub gives type checkers the keyword that calls accept, not the signature
    # text's spelling.
    mesh = [f for f in engine.body if isinstance(f, ast.FunctionDef)][1]
    assert [a.arg for a in mesh.args.args] == ["self", "vertices", "triangle_indices"]


def test_docstrings_describe_the_arguments():
    constructor_docs = [doc for _, doc, _ in VortanEngine.__init__.__nb_signature__]
    assert "counter-clockwise" in constructor_docs[0]
    assert "triangle_indices" in constructor_docs[1]
    assert (
        "The scaled normal direction is the orientation,\n"
        "        the scale the associated voronoi area." in constructor_docs[2]
    )
    [(_, brute_force_doc, _)] = VortanEngine.brute_force.__nb_signature__
    assert "1/250" in brute_force_doc and "stream" in brute_force_doc
    [(_, compute_doc, _)] = VortanEngine.compute.__nb_signature__
    for text in ("beta", "2.0 for point clouds and 2.3 for triangles", "1/250", "stream"):
        assert text in compute_doc


@pytest.fixture(scope="module")
def engines(devices):
    vertices, faces = icosphere(0)
    points, normals = sphere_points(40)
    return {
        "triangles": VortanEngine(devices.array(vertices[faces])),
        "mesh": VortanEngine(devices.array(vertices), devices.array(faces, np.uint32)),
        "points": VortanEngine(devices.array(points), devices.array(normals)),
    }


@pytest.mark.parametrize("kind", ["triangles", "mesh", "points"])
def test_members_that_always_raise(devices, engines, kind):
    engine = engines[kind]
    gradient = devices.array(np.ones(5))
    with pytest.raises(RuntimeError, match=r"^grad_normals not implemented yet!$"):
        engine.grad_scaled_normals(gradient)
    with pytest.raises(RuntimeError, match=r"^grad_points not implemented yet!$"):
        engine.grad_points(grad_output=gradient)
    expected = (
        "get_normals is not implemented yet!"
        if kind == "points"
        else "Normals are not explicitly stored for triangle based geometry."
    )
    with pytest.raises(RuntimeError) as raised:
        engine.scaled_normals
    assert str(raised.value) == expected
    with pytest.raises(AttributeError):
        engine.scaled_normals = None


def test_solve_normals_raises(devices):
    points, _ = sphere_points(64)
    pc = devices.array(points)
    extra = devices.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]])
    extra_wn = devices.array([1.0, 0.0])
    message = r"^solve_for_normals not implemented yet!$"
    with pytest.raises(RuntimeError, match=message):
        VortanEngine.solve_normals(pc, extra, extra_wn)
    with pytest.raises(RuntimeError, match=message):
        VortanEngine.solve_normals(pc, extra, extra_wn, devices.array(np.full(64, 0.5)), 0.5)
    # The lengths of extra_points and extra_wn are not compared.
    with pytest.raises(RuntimeError, match=message):
        VortanEngine.solve_normals(pc, extra, devices.array([1.0]), alpha_extra=1.0)


def test_solve_normals_checks_pc_wn_length(devices):
    points, _ = sphere_points(8)
    with pytest.raises(RuntimeError, match=r"^pc_wn must have one value per point\.$"):
        VortanEngine.solve_normals(
            devices.array(points), devices.array(points), devices.array(np.ones(8)),
            pc_wn=devices.array(np.ones(7)),
        )


@pytest.mark.parametrize(
    "placement, message",
    [
        # (extra_points, extra_wn, pc_wn) devices; pc is on device 0.
        ((1, 0, None), r"^All input arrays must reside on the same CUDA device\.$"),
        ((0, 1, None), r"^All input arrays must reside on the same CUDA device\.$"),
        # The device checks come before the length check of pc_wn (7 values for 8 points).
        ((1, 0, 0), r"^All input arrays must reside on the same CUDA device\.$"),
        ((0, 0, 1), r"^pc_wn must reside on the same CUDA device as pc\.$"),
    ],
)
def test_solve_normals_devices(two_devices, placement, message):
    d = two_devices
    points, _ = sphere_points(8)
    extra_device, wn_device, pc_wn_device = placement
    pc_wn = None if pc_wn_device is None else d.array(np.ones(7), device=pc_wn_device)
    with pytest.raises(RuntimeError, match=message):
        VortanEngine.solve_normals(
            d.array(points, device=0),
            d.array(points, device=extra_device),
            d.array(np.ones(8), device=wn_device),
            pc_wn,
        )

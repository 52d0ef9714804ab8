"""The module's documented surface: its docstring, the signature texts help() shows, the
type stubs shipped beside the modules, and the members that always raise."""

import ast
import math
import importlib
import pathlib
import pydoc
import re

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

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINDING_SOURCE = ROOT / "src" / "cpp" / "vortan_module.cpp"
STUB_PATTERNS = ROOT / "cmake" / "vortan_module.stub-patterns"

# A C string literal; adjacent ones are one string.
C_STRING = r'"(?:[^"\\\n]|\\.)*"'


def c_strings(text):
    return "".join(ast.literal_eval(literal) for literal in re.findall(C_STRING, text))


def binding_signatures():
    """The signature texts help() shows, by member, overloads in binding order. Read from
    the binding's source, the one place they are written: each text passed to nb::sig,
    directly or through a `constexpr const char*` constant."""
    source = BINDING_SOURCE.read_text()
    constants = {
        name: c_strings(body)
        for name, body in re.findall(
            r"char\s*(?:const\s*)?\*?\s*(?:const\s+)?(\w+)\s*(?:\[\])?\s*=\s*((?:\s*"
            + C_STRING
            + r")+)\s*;",
            source,
        )
    }
    signatures = {}
    for argument in re.findall(r"nb::sig\(\s*(\w+|(?:\s*" + C_STRING + r")+)\s*\)", source):
        if not argument.startswith('"'):
            assert argument in constants, f"nb::sig({argument}): no string constant of that name"
        text = constants.get(argument) or c_strings(argument)
        name = re.search(r"^def (\w+)\(", text, re.MULTILINE)
        assert name, f"signature text without a def line: {text!r}"
        signatures.setdefault(name.group(1), []).append(text)
    return signatures


SIGNATURES = binding_signatures()


def split_top_level(text, separator):
    """`text` split at `separator` outside brackets and parentheses."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char == separator and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += {"[": 1, "(": 1, "]": -1, ")": -1}.get(char, 0)
        current += char
    return parts + [current]


# Infinity as the signature texts write it (inf) and as the stubs do (float('inf')).
INFINITY_TEXTS = ("inf", "float('inf')", 'float("inf")')


def default_value(text):
    return math.inf if text in INFINITY_TEXTS else ast.literal_eval(text)


def parameters(signature):
    """(name, default) of each parameter of a `def` line, without self; types aside, the
    signature texts are not Python, so they are split by hand."""
    opened = signature.index("(")
    inside = split_top_level(signature[opened + 1 :], ")")[0]
    result = []
    for parameter in filter(str.strip, split_top_level(inside, ",")):
        declared, *default = split_top_level(parameter, "=")
        name = declared.split(":")[0].strip()
        if name != "self":
            result.append((name, default_value(default[0].strip()) if default else None))
    return result


def stub_pattern_signatures():
    """The `def` line of each overload of each member the stub patterns declare."""
    entries = {}
    member = None
    for line in STUB_PATTERNS.read_text().splitlines():
        header = re.match(r"^VortanEngine\\\.(\w+)\$:$", line)
        if header:
            member = header.group(1)
            entries[member] = []
        elif member and line.strip().startswith("def "):
            entries[member].append(line.strip().rstrip(":"))
    return entries


# Where the keyword a call accepts differs from the name the signature text shows.
KEYWORD_OF_SHOWN_NAME = {"triange_indices": "triangle_indices"}


def test_module_docstring():
    assert vortan_module.__doc__ == MODULE_DOC
    assert [name for name in dir(vortan_module) if not name.startswith("_")] == ["VortanEngine"]


def test_every_member_has_signature_texts():
    public = {n for n in dir(VortanEngine) if not n.startswith("_")}
    assert set(SIGNATURES) == public | {"__init__"}
    assert len(SIGNATURES["__init__"]) == 3


@pytest.mark.parametrize("member", sorted(SIGNATURES))
def test_signature_texts(member):
    attribute = getattr(VortanEngine, member)
    if isinstance(attribute, property):
        assert attribute.fset is None
        [(signature, _, _)] = attribute.fget.__nb_signature__
        assert [signature] == SIGNATURES[member]
        return
    overloads = attribute.__nb_signature__
    assert [signature for signature, _, _ in overloads] == SIGNATURES[member]
    # help() shows each signature without its leading "def ".
    shown = pydoc.render_doc(VortanEngine, renderer=pydoc.plaintext)
    for signature in SIGNATURES[member]:
        assert signature[len("def ") :] in shown


@pytest.mark.parametrize("member", sorted(SIGNATURES))
def test_stub_patterns_agree_with_signature_texts(member):
    """A member whose signature texts are not Python has a stub pattern that declares it
    with their parameters, in their order, with their defaults, once per overload; one
    whose texts are Python is left to the stub generator, which copies them."""
    stubs = stub_pattern_signatures()
    assert set(stubs) <= set(SIGNATURES)
    if member not in stubs:
        for text in SIGNATURES[member]:
            ast.parse(text + ": ...")
        return
    assert len(stubs[member]) == len(SIGNATURES[member])
    for stub, text in zip(stubs[member], SIGNATURES[member]):
        shown = [(KEYWORD_OF_SHOWN_NAME.get(n, n), d) for n, d in parameters(text)]
        assert parameters(stub) == shown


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
    [(_, scaled_normals_doc, _)] = VortanEngine.scaled_normals.fget.__nb_signature__
    assert "(N, 3) float32" in scaled_normals_doc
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
    if kind != "points":
        with pytest.raises(RuntimeError) as raised:
            engine.scaled_normals
        assert str(raised.value) == "Normals are not explicitly stored for triangle based geometry."
    with pytest.raises(AttributeError):
        engine.scaled_normals = None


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

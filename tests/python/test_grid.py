"""The grid operation through the Python module: against compute and double precision
on the same cells, blocks equal to the whole grid, and the grids it refuses."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, point_winding_numbers, sphere_points, triangle_winding_numbers


def cells(origin, spacing, shape):
    """Cell positions as the grid places them: float32 origin + index * float32 spacing,
    rounded once."""
    axes = [np.float64(np.float32(o)) + np.arange(n) * np.float64(np.float32(h))
            for o, h, n in zip(origin, spacing, shape)]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    return np.stack([x, y, z], axis=-1).reshape(-1, 3).astype(np.float32)


@pytest.fixture(scope="module")
def mesh():
    return icosphere(3, radius=0.9, center=(0.05, -0.1, 0.02))


GRID = ((-1.2, -1.1, -1.3), (0.2, 0.21, 0.17), (13, 11, 16))


@pytest.mark.parametrize("kind", ["mesh", "points"])
def test_grid_matches_compute_and_double_precision(devices, mesh, kind):
    origin, spacing, shape = GRID
    queries = cells(origin, spacing, shape)
    if kind == "mesh":
        vertices, faces = mesh
        engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
        expected = triangle_winding_numbers(vertices[faces], queries)
    else:
        points, normals = sphere_points(3000, radius=0.8)
        engine = VortanEngine(devices.array(points), devices.array(normals))
        expected = point_winding_numbers(points, normals, queries, 0.004)
    field = devices.numpy(engine.grid(origin, spacing, shape))
    assert field.dtype == np.float32 and field.shape == shape
    computed = devices.numpy(engine.compute(devices.array(queries)))
    grid_error = np.abs(field.reshape(-1) - expected)
    compute_error = np.abs(computed - expected)
    assert grid_error.max() <= max(1.5 * compute_error.max(), 1e-3)
    assert grid_error.mean() <= max(1.5 * compute_error.mean(), 1e-4)
    clear = np.abs(expected - 0.5) > 1e-2
    np.testing.assert_array_equal((field.reshape(-1) > 0.5)[clear], (computed > 0.5)[clear])


def test_blocks_are_the_whole_grids_bits(devices, mesh):
    vertices, faces = mesh
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    origin, spacing, shape = GRID
    whole = devices.numpy(engine.grid(origin, spacing, shape))
    for start, size in [((0, 0, 0), (1, 1, 1)), ((3, 7, 2), (9, 1, 13)), ((8, 0, 8), (5, 11, 8))]:
        block = devices.numpy(engine.grid(origin, spacing, shape, block_start=start, block_shape=size))
        assert block.shape == size
        window = whole[tuple(slice(s, s + n) for s, n in zip(start, size))]
        assert block.tobytes() == window.tobytes()
    one = devices.numpy(engine.grid((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (1, 1, 1)))
    assert one.shape == (1, 1, 1) and abs(one[0, 0, 0] - 1.0) < 1e-3


@pytest.mark.parametrize(
    "arguments, message",
    [
        (((0, 0, 0), (0.1, 0.0, 0.1), (4, 4, 4)), "spacing"),
        (((0, 0, 0), (0.1, -0.1, 0.1), (4, 4, 4)), "spacing"),
        (((0, 0, 0), (np.nan, 0.1, 0.1), (4, 4, 4)), "spacing"),
        (((0, 0, 0), (np.inf, 0.1, 0.1), (4, 4, 4)), "spacing"),
        (((0, np.inf, 0), (0.1, 0.1, 0.1), (4, 4, 4)), "origin"),
        (((0, 0, 0), (0.1, 0.1, 0.1), (4, 0, 4)), "shape"),
        (((0, 0, 0), (0.1, 0.1, 0.1), (4, -2, 4)), "shape"),
        (((0, 0, 0), (1e-3, 1e-3, 1e-3), (4096, 4096, 4096)), "too large"),
    ],
)
def test_grids_that_cannot_be_computed_are_refused(devices, mesh, arguments, message):
    vertices, faces = mesh
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    with pytest.raises(ValueError, match=message):
        engine.grid(*arguments)
    with pytest.raises(ValueError, match="block"):
        engine.grid((0, 0, 0), (0.1, 0.1, 0.1), (4, 4, 4), block_start=(2, 0, 0), block_shape=(3, 4, 4))
    with pytest.raises(ValueError, match="together"):
        engine.grid((0, 0, 0), (0.1, 0.1, 0.1), (4, 4, 4), block_start=(0, 0, 0))

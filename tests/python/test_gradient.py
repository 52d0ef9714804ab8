"""Gradients of the winding number in the query through the Python module: the exact form
and the approximation against central differences of the double-precision field, for an
indexed mesh, an open triangle soup and a point cloud; defaults, NaN rows and refusals."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import (
    central_gradient,
    icosphere,
    point_winding_numbers,
    sphere_points,
    triangle_winding_numbers,
)


def clear_queries(count, seed, clearance=0.1):
    """Queries in [-1.5, 1.5]^3 at least `clearance` from the unit sphere."""
    q = np.random.default_rng(seed).uniform(-1.5, 1.5, size=(4 * count, 3))
    keep = np.abs(np.linalg.norm(q, axis=1) - 1.0) >= clearance
    return q[keep][:count].astype(np.float32)


def open_cap():
    vertices, faces = icosphere(3)
    return vertices[faces][vertices[faces][:, :, 2].mean(axis=1) > -0.5]


def shapes():
    vertices, faces = icosphere(3)
    cap = open_cap()
    points, normals = sphere_points(2000)
    upper = points[:, 2] > -0.5
    return {
        "indexed mesh": (
            lambda devices: VortanEngine(devices.array(vertices), devices.array(faces, np.uint32)),
            lambda q: triangle_winding_numbers(vertices[faces], q),
        ),
        "open soup": (
            lambda devices: VortanEngine(devices.array(cap)),
            lambda q: triangle_winding_numbers(cap, q),
        ),
        "open cloud": (
            lambda devices: VortanEngine(devices.array(points[upper]), devices.array(normals[upper])),
            lambda q: point_winding_numbers(points[upper], normals[upper], q, 0.004),
        ),
    }


@pytest.mark.parametrize("name", ["indexed mesh", "open soup", "open cloud"])
def test_exact_and_approximate_gradients_against_central_differences(devices, name):
    make, field = shapes()[name]
    engine = make(devices)
    queries = clear_queries(120, seed=3)
    reference = central_gradient(field, queries)
    device_queries = devices.array(queries)
    exact = devices.numpy(engine.gradient_brute_force(device_queries))
    assert exact.dtype == np.float32 and exact.shape == (len(queries), 3)
    # Float rounding of a sum whose terms (on the closed mesh) cancel to nothing.
    np.testing.assert_allclose(exact, reference, atol=2e-5 * max(1.0, np.abs(reference).max()))
    size = np.linalg.norm(reference, axis=1).max()
    if name == "indexed mesh":
        # A closed mesh has no gradient off its surface (its terms cancel): it is judged by
        # the size of the gradient of its upper part.
        cap = open_cap()
        size = np.linalg.norm(central_gradient(lambda q: triangle_winding_numbers(cap, q), queries), axis=1).max()
    for beta, bound in ((-1.0, 1e-2), (4.0, 1e-3)):
        got = devices.numpy(engine.gradient(device_queries, beta=beta))
        error = np.linalg.norm(got - reference, axis=1).max()
        assert error <= bound * size, (name, beta, error, size)


def test_defaults_nan_rows_and_refusals(devices):
    points, normals = sphere_points(800)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    queries = clear_queries(50, seed=5)
    queries[7] = (np.nan, 0.0, 0.0)
    device_queries = devices.array(queries)
    by_default = devices.numpy(cloud.gradient(device_queries))
    np.testing.assert_array_equal(
        devices.numpy(cloud.gradient(device_queries, beta=3.0, epsilon=0.004)), by_default
    )
    assert np.isnan(by_default[7]).all() and np.isfinite(np.delete(by_default, 7, axis=0)).all()
    exact = devices.numpy(cloud.gradient_brute_force(device_queries, epsilon=0.004))
    assert np.isnan(exact[7]).all() and np.isfinite(np.delete(exact, 7, axis=0)).all()
    with pytest.raises(TypeError):
        cloud.gradient(devices.array(np.zeros((4, 2))))

"""Scaled normals solved from winding-number constraints, and the engine's copy of its
scaled normals: orientation against analytic normals, a dense double-precision
least-squares reference, scale, both executions, and the refusals."""

import math
import warnings

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import (
    hemisphere_axis_winding_number,
    hemisphere_points,
    point_dipole_matrix,
    sphere_points,
    torus_points,
)

NO_POINTS = np.zeros((0, 3), np.float32)
NO_VALUES = np.zeros(0, np.float32)


def solve(devices, points, extra=NO_POINTS, extra_wn=NO_VALUES, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # the defaults must converge here
        engine = VortanEngine.solve_normals(
            devices.array(points), devices.array(extra), devices.array(extra_wn), **options
        )
    return engine, devices.numpy(engine.scaled_normals).astype(np.float64)


def agreement(solved, truth):
    return float(np.mean(np.einsum("ij,ij->i", solved, truth) > 0.0))


def sphere_case():
    points, normals = sphere_points(3000)
    return points, normals / np.linalg.norm(normals, axis=1, keepdims=True), 4.0 * math.pi


def torus_case():
    points, normals = torus_points(4000)
    return points, normals, 4.0 * math.pi**2 * 0.35


@pytest.mark.parametrize("case", [sphere_case, torus_case], ids=["sphere", "torus"])
def test_closed_surfaces_get_outward_normals_and_their_areas(devices, case):
    points, truth, area = case()
    engine, solved = solve(devices, points)
    assert agreement(solved, truth) >= 0.99
    # The lengths are the areas the points stand for: they add up to the surface's area.
    assert np.linalg.norm(solved, axis=1).sum() == pytest.approx(area, rel=0.15)
    # The solved cloud is inside where the surface is: points pushed a little along the
    # true normals are outside, pulled in are inside.
    step = 0.1
    outside, inside = points + step * truth, points - step * truth
    queries = devices.array(np.concatenate([outside, inside]).astype(np.float32))
    w = devices.numpy(engine.compute(queries))
    assert np.mean(w[: len(points)] < 0.5) >= 0.99
    assert np.mean(w[len(points) :] > 0.5) >= 0.99


def test_open_hemisphere_with_known_values_off_the_surface(devices):
    # An open surface has no inside: w = 1/2 on its points alone does not fix the
    # orientation. Known winding numbers on the axis, inside and outside the half ball
    # and below the rim, do.
    points, truth = hemisphere_points(3000)
    z = np.array([-1.5, -0.8, -0.4, -0.2, 0.2, 0.4, 0.6, 0.8, 1.3, 2.0])
    extra = np.stack([np.zeros_like(z), np.zeros_like(z), z], axis=1).astype(np.float32)
    extra_wn = hemisphere_axis_winding_number(z).astype(np.float32)
    engine, solved = solve(devices, points, extra, extra_wn, alpha_extra=1.0)
    assert agreement(solved, truth) >= 0.95
    # w = 1/2 is only the right target for a closed surface: near the rim an open one's
    # points have other values, so the solved field is judged away from the rim.
    w = devices.numpy(engine.compute(devices.array(extra)))
    inside, far_outside = (z > 0.0) & (z < 1.0), (z >= 1.3) | (z <= -0.8)
    assert (w[inside] > 0.5).all() and (w[far_outside] < 0.5).all()


def test_small_case_matches_the_dense_minimum_norm_solution(devices):
    # Fewer constraints than unknowns: the exact answer is the least-squares solution of
    # minimum norm, which the solver tends to from zero normals.
    points, _ = sphere_points(40)
    rng = np.random.default_rng(3)
    extra = rng.uniform(-1.6, 1.6, (12, 3)).astype(np.float32)
    extra_wn = (np.linalg.norm(extra, axis=1) < 1.0).astype(np.float32)
    pc_wn = np.full(40, 0.5, np.float32)
    alpha, epsilon = 0.3, 0.05
    _, solved = solve(
        devices, points, extra, extra_wn, alpha_extra=alpha, epsilon=epsilon, exact=True,
        tolerance=1e-5, max_iterations=2000,
    )
    queries = np.concatenate([points, extra])
    matrix = point_dipole_matrix(points, queries, epsilon).reshape(len(queries), -1)
    weights = np.concatenate([np.ones(40), np.full(12, math.sqrt(alpha))])
    targets = np.concatenate([pc_wn, extra_wn]).astype(np.float64)
    reference = np.linalg.lstsq(matrix * weights[:, None], targets * weights, rcond=None)[0]
    # Float products square into the normal equations' conditioning: the slowest
    # directions (the ones that change the fit least) converge last.
    reference = reference.reshape(-1, 3)
    assert np.linalg.norm(solved - reference) <= 3e-2 * np.linalg.norm(reference)
    fit = [np.linalg.norm((matrix @ x.ravel() - targets) * weights) for x in (solved, reference)]
    assert fit[0] <= fit[1] + 1e-3 * np.linalg.norm(targets * weights)


@pytest.mark.parametrize("scale", [1e-3, 1e3])
def test_solution_scales_with_the_cloud(devices, scale):
    # The default regularisation follows the cloud's size: the same cloud at another
    # scale gives the same normals times the scale squared.
    points, _ = torus_points(1500, seed=1)
    _, unit = solve(devices, points)
    _, scaled = solve(devices, (points * np.float32(scale)).astype(np.float32))
    assert np.linalg.norm(scaled / scale**2 - unit) <= 1e-2 * np.linalg.norm(unit)


def test_both_executions_solve_alike(devices, monkeypatch):
    points, normals = sphere_points(400)
    results = {}
    for execution in ("native", "emulated"):
        monkeypatch.setenv("VORTAN_HOST_EXECUTION", execution)
        _, results[execution] = solve(devices, points)
    assert agreement(results["emulated"], normals) == 1.0
    difference = np.linalg.norm(results["emulated"] - results["native"])
    assert difference <= 1e-2 * np.linalg.norm(results["native"])


def test_progress_and_non_convergence_are_reported(devices):
    points, _ = torus_points(800, seed=2)
    seen = []
    with pytest.warns(RuntimeWarning, match=r"stopped after 3 iterations"):
        VortanEngine.solve_normals(
            devices.array(points), devices.array(NO_POINTS), devices.array(NO_VALUES),
            tolerance=1e-9, max_iterations=3,
            progress=lambda iteration, residual, gradient: seen.append(
                (iteration, residual, gradient)
            ),
        )
    assert [s[0] for s in seen] == [1, 2, 3]
    residuals = [s[1] for s in seen]
    assert residuals == sorted(residuals, reverse=True) and residuals[-1] < 1.0

    def stop(*_):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        VortanEngine.solve_normals(
            devices.array(points), devices.array(NO_POINTS), devices.array(NO_VALUES),
            progress=stop,
        )


def test_zero_targets_and_no_points_give_zero_normals(devices):
    points, _ = sphere_points(100)
    _, solved = solve(
        devices, points, pc_wn=devices.array(np.zeros(100, np.float32)), max_iterations=5
    )
    assert not solved.any()
    _, solved = solve(devices, NO_POINTS)
    assert solved.shape == (0, 3)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(extra_wn=np.ones(3)), RuntimeError,
         r"^extra_wn must have one value per extra point \(2 extra points, 3 values\)\.$"),
        (dict(alpha_extra=-0.5), ValueError, r"^alpha_extra must be a finite number >= 0"),
        (dict(alpha_extra=math.nan), ValueError, r"^alpha_extra must be a finite number >= 0"),
        (dict(tolerance=-1.0), ValueError, r"^tolerance must be a finite number >= 0"),
        (dict(extra_points=[[0, 0, 0], [0, math.inf, 0]]), ValueError,
         r"^extra point 1 has a non-finite coordinate\.$"),
        (dict(extra_wn=[1.0, math.nan]), ValueError, r"^extra_wn entry 1 has a non-finite value\.$"),
        (dict(pc_wn=np.r_[np.full(63, 0.5), math.nan]), ValueError,
         r"^pc_wn entry 63 has a non-finite value\.$"),
        (dict(pc=np.r_[np.zeros((5, 3)), [[math.nan, 0, 0]], np.zeros((58, 3))]), ValueError,
         r"^point 5 has a non-finite coordinate\.$"),
    ],
)
def test_refusals(devices, change, error, message):
    points, _ = sphere_points(64)
    arguments = dict(pc=points, extra_points=[[0, 0, 0], [3, 0, 0]], extra_wn=[1.0, 0.0])
    arguments.update(change)
    arrays = {
        name: devices.array(np.asarray(value, np.float32))
        for name, value in arguments.items()
        if name in ("pc", "extra_points", "extra_wn", "pc_wn")
    }
    options = {name: value for name, value in arguments.items() if name not in arrays}
    with pytest.raises(error, match=message):
        VortanEngine.solve_normals(**arrays, **options)


def test_scaled_normals_are_the_callers_in_order_and_units(devices):
    rng = np.random.default_rng(5)
    points = rng.uniform(-1.0, 1.0, (1000, 3)).astype(np.float32) * np.float32(3000.0)
    normals = rng.normal(size=(1000, 3)).astype(np.float32) * np.float32(1e5)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    copy = devices.numpy(engine.scaled_normals)
    assert copy.shape == (1000, 3) and copy.dtype == np.float32
    np.testing.assert_array_equal(copy, normals)
    empty = VortanEngine(devices.array(NO_POINTS), devices.array(NO_POINTS))
    assert devices.numpy(empty.scaled_normals).shape == (0, 3)

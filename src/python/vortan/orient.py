"""Orienting a point cloud: scaled normals solved by the engine from the winding number's
own constraints (w = 1/2 at every point of a closed surface), optionally steered by the
file's normals as hints of which side is outside."""

import math
import time
import warnings

import numpy as np

from vortan import points as point_areas
from vortan.errors import CommandError

# At most this many points lend their file normal as a hint: a few thousand known values
# beside the surface fix the orientation as well as all of them would, at a fraction of
# the products' cost.
HINTED_POINTS = 4096
# Hints sit this many point spacings off the surface: within one spacing a sampled
# surface's winding number still ripples between its points, and fitting 0 and 1 there
# exactly bends the normals.
OFFSET = 2.0


def hint_constraints(cloud):
    """Known winding numbers beside the points whose file normal is not zero: 0 OFFSET
    point spacings out along the normal, 1 as far in. Returns (points (K, 3), values (K,))
    float32."""
    lengths = np.linalg.norm(cloud.normals, axis=1)
    usable = np.flatnonzero(lengths > 0.0)
    if len(usable) == 0:
        raise CommandError(f"{cloud.path}: no orientation hints: every normal in the file is zero")
    chosen = usable[:: -(-len(usable) // HINTED_POINTS)]
    spacing = math.sqrt(float(np.median(point_areas.estimate_areas(cloud.points))))
    unit = cloud.normals[chosen] / lengths[chosen, None]
    base = cloud.points[chosen].astype(np.float64)
    extra = np.concatenate([base + OFFSET * spacing * unit, base - OFFSET * spacing * unit])
    values = np.concatenate([np.zeros(len(chosen)), np.ones(len(chosen))])
    return extra.astype(np.float32), values.astype(np.float32)


class Solve:
    """The outcome of one solve: scaled normals (N, 3) float32 on the host, iterations,
    last residual and gradient, whether it converged, seconds."""

    def __init__(self, normals, history, converged, seconds, device_name=""):
        self.normals = normals
        self.device_name = device_name
        self.iterations = history[-1][0] if history else 0
        self.residual = history[-1][1] if history else None
        self.converged = converged
        self.seconds = seconds


def solve(cloud, *, hints, alpha_extra, tolerance, max_iterations, beta, epsilon, exact,
          notify):
    """Solves the cloud's scaled normals on `device`; `notify(text)` hears each iteration
    and a stop before the tolerance was met."""
    from vortan.surface import Surface

    if hints:
        extra, extra_wn = hint_constraints(cloud)
        notify(f"{len(extra) // 2} file normals kept as orientation hints")
    else:
        extra, extra_wn = None, None
    history = []

    def progress(iteration, residual, gradient):
        history.append((iteration, residual, gradient))
        notify(f"iteration {iteration}: residual {residual:.3g}, gradient {gradient:.3g}")

    start = time.perf_counter()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            surface = Surface.solve_normals(
                cloud.points, extra, hint_values=extra_wn, alpha_extra=alpha_extra,
                tolerance=tolerance, max_iterations=max_iterations,
                beta=None if beta < 0 else beta, epsilon=None if epsilon < 0 else epsilon,
                exact=exact, progress=progress,
            )
            normals = surface.scaled_normals
    except MemoryError:
        raise CommandError(f"{cloud.path}: not enough device memory to solve for the normals") from None
    except (RuntimeError, ValueError) as error:
        raise CommandError(f"{cloud.path}: {error}") from None
    stopped = [w for w in caught if "solve_normals stopped" in str(w.message)]
    for warning in stopped:
        notify(f"warning: {warning.message}")
    return Solve(normals, history, not stopped, time.perf_counter() - start, surface.device_name)

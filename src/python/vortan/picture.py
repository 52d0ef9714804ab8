"""A picture of a grid's field: three orthogonal slices through the grid's centre, one
colour bar, and the w = 1/2 contour (the surface as the winding number sees it)."""

import numpy as np

from vortan.errors import CommandError

AXES = "xyz"


def _slices(field, grid):
    """(title, image rows x columns, extent, axis labels) of the planes x, y and z through
    the middle sample of each axis; images are indexed [vertical, horizontal]."""
    middle = [n // 2 for n in grid.shape]
    result = []
    for normal in range(3):
        horizontal, vertical = [d for d in range(3) if d != normal]
        index = [slice(None)] * 3
        index[normal] = middle[normal]
        image = field[tuple(index)].T  # rows follow the vertical axis
        position = grid.axis(normal)[middle[normal]]
        extent = (grid.lower[horizontal], grid.upper[horizontal], grid.lower[vertical], grid.upper[vertical])
        result.append((f"{AXES[normal]} = {position:.4g}", image, extent, AXES[horizontal], AXES[vertical], horizontal, vertical))
    return result


def write_picture(path, field, grid, title, signed_distance=False):
    """Slices of w, or with `signed_distance` of a signed distance field (symmetric colour
    range about 0, the d = 0 contour)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Blue 0 (outside), red 1 (inside); the range widens to show -1 (inverted shells) or 2
    # (overlapping parts) when the field comes near them; rounding noise does not count.
    low = min(0.0, float(np.floor(field.min() + 0.25)))
    high = max(1.0, float(np.ceil(field.max() - 0.25)))
    level = 0.5
    if signed_distance:  # inside negative (red), outside positive (blue)
        finite = np.abs(field[np.isfinite(field)])
        reach = float(finite.max()) if finite.size and finite.max() > 0 else 1.0
        low, high, level = -reach, reach, 0.0
        field = -field
    figure, axes = plt.subplots(1, 3, figsize=(13.5, 4.8), layout="constrained")
    for axis, (label, image, extent, h_name, v_name, h, v) in zip(axes, _slices(field, grid)):
        shown = axis.imshow(image, origin="lower", extent=extent, cmap="coolwarm", vmin=low, vmax=high,
                            interpolation="nearest", aspect="equal")
        if image.shape[0] > 1 and image.shape[1] > 1 and image.min() < level < image.max():
            axis.contour(grid.axis(h), grid.axis(v), image, levels=[level], colors="black", linewidths=1.0)
        axis.set_title(label)
        axis.set_xlabel(h_name)
        axis.set_ylabel(v_name)
    bar = figure.colorbar(shown, ax=axes, shrink=0.85)
    bar.set_label("minus the signed distance (black line: d = 0)" if signed_distance
                  else "winding number (black line: w = 1/2)")
    figure.suptitle(title)
    try:
        figure.savefig(path, dpi=100)
    except (OSError, ValueError) as error:
        raise CommandError(f"cannot write the picture {path}: {error}") from None
    finally:
        plt.close(figure)

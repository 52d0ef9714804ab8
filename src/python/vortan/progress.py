"""Progress of long query runs on standard error: points and chunks done, rate and time
left. Shown only on a terminal and without --quiet, so logs and pipes stay clean (or
always, when the API's caller asks for it with progress=True)."""

import sys


class Progress:
    def __init__(self, total_points, total_chunks, label, quiet, unit=" queries", always=False):
        self._bar = None
        self._chunks = 0
        self._total_chunks = total_chunks
        if not always and (quiet or not sys.stderr.isatty()):
            return
        from tqdm import tqdm

        self._bar = tqdm(
            total=total_points, desc=label, unit=unit, unit_scale=True,
            file=sys.stderr, dynamic_ncols=True, postfix=f"chunk 0/{total_chunks}",
        )

    def advance(self, points):
        """One more chunk of `points` queries done."""
        self._chunks += 1
        if self._bar is not None:
            self._bar.set_postfix_str(f"chunk {self._chunks}/{self._total_chunks}", refresh=False)
            self._bar.update(points)

    def close(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

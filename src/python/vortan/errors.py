"""The one exception the command turns into its one-line error message."""


class CommandError(ValueError):
    """Bad input or an environment the command cannot work in. Its text is shown to the
    user as it is, after "vortan: error: ", so it must be one self-contained line. A
    ValueError, so that the API's callers (Surface.read) catch it as one."""

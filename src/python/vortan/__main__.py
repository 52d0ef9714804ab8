"""`python -m vortan`: the same command as the installed `vortan` script."""

import sys

from vortan.cli import main

sys.exit(main())

"""`python -m tesselkit`: the `tesselmark` command."""

import sys

from tesselkit.cli.main import main

sys.exit(main())

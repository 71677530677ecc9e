"""`python -m tesselkit`: the `tesselmark` command.

Guarded: the worker processes of a LocalCluster are spawned, and a spawned
process imports the main module again."""

import sys

from tesselkit.cli.main import main

if __name__ == "__main__":
    sys.exit(main())

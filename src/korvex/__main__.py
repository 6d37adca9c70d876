"""python -m korvex: the command line lives in korvex.cli (one module per concern)."""

import sys

from korvex.cli import main

if __name__ == "__main__":
    sys.exit(main())

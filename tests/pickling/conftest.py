"""Makes pickle_observe importable here and in spawned workers (which inherit sys.path)."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import os
import sys

# Stand-ins for the host package's modules live next to the tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "stubs"))

"""The portal's collector settings, checked in a Python of their own: they
change the collector of the whole process."""
import os
import subprocess
import sys
import unittest

CHILD = r"""
import gc, weakref
from testportal import collector

class Node:
    pass

def cycle():
    node = Node()
    node.me = node
    return node

collector.settle()
kept = cycle()
young = cycle()
gc.collect(0)
young_gone = weakref.ref(young)
del young
gc.collect()
print("young garbage collected:", young_gone() is None)
frozen = gc.get_freeze_count()
survivor = cycle()
gc.collect()
print("survivor frozen:", gc.get_freeze_count() > frozen)
late = cycle()
late_gone = weakref.ref(late)
del late
gc.collect()
print("late garbage collected:", late_gone() is None)
"""


class CollectorTest(unittest.TestCase):
    def test_only_what_survives_a_full_collection_is_frozen(self):
        here = os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run([sys.executable, "-c", CHILD], cwd=here, capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout.splitlines(), [
            # A cycle that outlived a young collection only is still garbage to a full one.
            "young garbage collected: True",
            "survivor frozen: True",
            # Freezing leaves the collector on for what comes after.
            "late garbage collected: True",
        ], out.stderr)


if __name__ == "__main__":
    unittest.main()

"""The garbage collector tuned for the portal, a server whose log only grows.

A full collection walks every object that is tracked, and the log keeps a
few for each request of a run: a run of many files spent a tenth of the
portal's time walking what start-up made and what earlier collections had
already found alive. Freezing them leaves each full collection the objects
made since the last one. What is frozen is never collected as a cycle; what
it drops is still freed by its count, and the portal closes its sockets and
files itself.
"""
import gc


def settle():
    """Freezes what start-up made, and after each full collection what survived it."""
    gc.freeze()
    if _freeze_survivors not in gc.callbacks:
        gc.callbacks.append(_freeze_survivors)


def _freeze_survivors(phase, info):
    if phase == "stop" and info["generation"] == 2:
        gc.freeze()

import threading

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def second_call():
    """Makes a progress callback that runs `attempt` at the first report (at every report with `every`): from
    inside the callback, or from another thread that the callback waits for (which lets that thread run while the
    computation is under way)."""
    def make(where, attempt, every=False):
        def callback(progress, message):
            if every or progress == 0.0:
                if where == "thread":
                    other = threading.Thread(target=attempt)
                    other.start()
                    other.join()
                else:
                    attempt()
            return False
        return callback
    return make


@pytest.fixture
def recorded():
    """Makes an attempt for second_call that calls `change()` and appends its outcome, "allowed" or the message of
    the RuntimeError it raised, to the list returned with it."""
    def make(change):
        outcomes = []

        def attempt():
            try:
                change()
                outcomes.append("allowed")
            except RuntimeError as e:
                outcomes.append(str(e))
        return attempt, outcomes
    return make

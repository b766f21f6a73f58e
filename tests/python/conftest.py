import threading

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def second_call():
    """Makes a progress callback that runs `attempt` once, at the first report: from inside the callback, or from
    another thread that the callback waits for (which lets that thread run while the computation is under way)."""
    def make(where, attempt):
        def callback(progress, message):
            if progress == 0.0:
                if where == "thread":
                    other = threading.Thread(target=attempt)
                    other.start()
                    other.join()
                else:
                    attempt()
            return False
        return callback
    return make

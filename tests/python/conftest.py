import numpy as np
import pytest

import _native


@pytest.fixture
def engine(tmp_path):
    return _native.Engine(str(tmp_path / "engine"))


@pytest.fixture
def rng():
    return np.random.default_rng(7)

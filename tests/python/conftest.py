# Where the shared fixtures are; tests that need them skip when they are
# absent.
import os
import pathlib

import pytest

FIXTURES = pathlib.Path(os.environ.get("KEYSCOPE_FIXTURES",
                                       pathlib.Path(__file__).parents[3] / "shared" / "fixtures"))
SAMPLES = pathlib.Path(__file__).parents[2] / "samples"


@pytest.fixture
def fixtures():
    if not FIXTURES.is_dir():
        pytest.skip("no shared fixtures at %s" % FIXTURES)
    return FIXTURES

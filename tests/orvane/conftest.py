import os
import re

import pytest

from orvane_fixtures.install import BOX_CLOSER, FAKE_UI, FAKE_WEB2PY, ORVANE, WINE_RUN, Install

pytestmark = pytest.mark.skipif(not (WINE_RUN and ORVANE and FAKE_WEB2PY and FAKE_UI and BOX_CLOSER),
                                reason="needs the Windows cross build")

@pytest.fixture
def install(request):
    """A fresh installation in the scratch folder; its stand-ins are told to stop afterwards."""
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    # Only a safety net: the stand-ins stop when told to, after each test.
    os.environ.setdefault("ORVANE_FIXTURE_LIFETIME", "600")
    inst = Install(os.path.join(os.environ["TEST_SCRATCH"], "orvane", name[:80]))
    yield inst
    inst.stop_fixtures()

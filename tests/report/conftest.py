import os
import shutil
import sys
import tempfile

import pytest

# Many copies of these suites run at once: each keeps whatever its libraries cache in a
# directory of its own and leaves no bytecode in the source tree.
sys.dont_write_bytecode = True
CACHES = tempfile.mkdtemp(prefix="report-tests-")
os.environ["MPLCONFIGDIR"] = os.path.join(CACHES, "matplotlib")
os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = os.path.join(CACHES, "hypothesis")

from hypothesis import settings  # noqa: E402

settings.register_profile("report", database=None, deadline=None)
settings.load_profile("report")


def pytest_configure(config):
    # pytest's own temporary directories, under this run's directory: runs side by side neither
    # number nor clean up each other's.
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(CACHES, "tmp")


def pytest_unconfigure(config):
    shutil.rmtree(CACHES, ignore_errors=True)


@pytest.fixture(scope="session")
def report():
    """The report's command line, run in this process: report.main(ARGS) is its exit status."""
    from openssl_rng_report import cli
    return cli


@pytest.fixture
def scratch(tmp_path):
    """The test's own directory (pytest's tmp_path), as a string as the report's paths are."""
    return str(tmp_path)

"""The library's messages reach Python's logging, logger "vorin", and nothing else."""

import logging

import numpy as np

import vorin


def test_build_messages_go_to_the_vorin_logger(caplog, capfd):
    data = np.arange(400 * 4, dtype=np.float32).reshape(400, 4) % 17
    with caplog.at_level(logging.DEBUG, logger="vorin"):
        vorin.Index(data, "composite", trees=1, branching=4)
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("vorin", logging.INFO, "Building kmeans tree...") in records
    assert ("vorin", logging.INFO, "Building kdtree tree...") in records
    assert capfd.readouterr() == ("", "")


def test_a_program_that_configures_no_logging_prints_nothing():
    """The library logs everything until told otherwise; the package routes that to Python's
    logging, whose default shows warnings only, so the info lines of builds and searches stay off
    standard error."""
    import subprocess
    import sys

    program = (
        "import numpy as np, vorin\n"
        "data = np.arange(400 * 4, dtype=np.float32).reshape(400, 4) % 17\n"
        "index = vorin.Index(data, 'composite', trees=2, branching=4)\n"
        "index.search(data[:3], 2, checks=-1)\n"
        "vorin.Index(data, 'kdtree', trees=2).search(data[:3], 2, checks=-1)\n"
        "print('done')\n"
    )
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                         timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")


def test_the_level_filters_as_for_any_logger(caplog):
    data = np.arange(400 * 4, dtype=np.float32).reshape(400, 4) % 17
    with caplog.at_level(logging.WARNING, logger="vorin"):
        vorin.Index(data, "composite", trees=1, branching=4)
    assert not [r for r in caplog.records if r.name == "vorin"]


def test_a_failing_handler_does_not_fail_the_build(caplog):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

        def handleError(self, record):
            raise

    log = logging.getLogger("vorin")
    handler = Broken()
    log.addHandler(handler)
    old = log.level
    log.setLevel(logging.INFO)
    try:
        data = np.arange(400 * 4, dtype=np.float32).reshape(400, 4) % 17
        seen = []
        import sys
        hook, sys.unraisablehook = sys.unraisablehook, seen.append
        try:
            index = vorin.Index(data, "composite", trees=1, branching=4)
        finally:
            sys.unraisablehook = hook
        assert len(index) == 400
        assert seen and isinstance(seen[0].exc_value, RuntimeError)
    finally:
        log.removeHandler(handler)
        log.setLevel(old)


def test_ctrl_c_in_a_handler_is_not_lost():
    """A KeyboardInterrupt raised while a log line is handled reaches the caller, with or without
    a progress callback watching the build (with one, the build stops at its next report)."""
    import pytest

    class Interrupting(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt

    data = np.arange(400 * 4, dtype=np.float32).reshape(400, 4) % 17
    log = logging.getLogger("vorin")
    old = log.level
    log.setLevel(logging.INFO)
    handler = Interrupting()
    log.addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            vorin.Index(data, "composite", trees=1, branching=4)
            for _ in range(10000):  # the pending interrupt fires between two bytecodes
                pass
        reports = []
        vorin.set_progress_callback(lambda stage, done, total: reports.append(stage))
        try:
            with pytest.raises(KeyboardInterrupt):
                vorin.Index(data, "composite", trees=1, branching=4)
            # The build stopped at its first report after the message, before its kd-trees.
            assert "kd-tree build" not in reports
        finally:
            vorin.set_progress_callback(None)
    finally:
        log.removeHandler(handler)
        log.setLevel(old)
    # Nothing is left pending for the code after it.
    for _ in range(10000):
        pass

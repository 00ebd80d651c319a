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

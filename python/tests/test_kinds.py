"""The package, its type stubs and the command against the library's kinds table."""

import ast
import pathlib

import numpy as np
import pytest

import vorin
from vorin import _vorin, cli, kinds

from cli_support import run

STUB = pathlib.Path(vorin.__file__).with_name("__init__.pyi")
# The automatic choice's own arguments, which are not library settings.
AUTO_ARGUMENTS = {"target_precision", "build_weight", "memory_weight", "sample_fraction",
                  "include_graph", "k", "queries", "time_budget", "kinds", "verbose"}


def _stub():
    tree = ast.parse(STUB.read_text())
    aliases = {}
    init = None
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            aliases[node.targets[0].id] = node.value
        if isinstance(node, ast.ClassDef) and node.name == "Index":
            init = next(f for f in node.body
                        if isinstance(f, ast.FunctionDef) and f.name == "__init__")
    return aliases, init


def _literal(node):
    """The strings of a Literal[...] alias."""
    return tuple(ast.literal_eval(e) for e in node.slice.elts)


def test_the_stub_offers_every_kind_and_setting_of_the_table_with_its_type():
    aliases, init = _stub()
    assert _literal(aliases["_Algorithm"]) == vorin.ALGORITHMS + ("auto",)
    assert _literal(aliases["_CentersInit"]) == vorin.CENTERS_INIT
    annotations = {a.arg: ast.unparse(a.annotation) for a in init.args.kwonlyargs}
    settings = {name for kind in vorin.ALGORITHMS for name in kinds.settings_of(kind)}
    assert set(annotations) == settings | AUTO_ARGUMENTS | {"seed", "ids"}
    for name in settings:
        record = kinds.BY_NAME[name]
        expected = {"int": "int", "uint": "int", "float": "float"}.get(record["type"])
        if record["choices"]:
            expected = next(alias for alias, node in aliases.items()
                            if isinstance(node, ast.Subscript) and ast.unparse(node.value) ==
                            "Literal" and _literal(node) == tuple(record["choices"]))
        assert annotations[name] == expected, name


def test_the_table_names_each_kind_once_with_its_c_number():
    table = _vorin.kind_table()
    numbers = {k["name"]: k["number"] for k in table["kinds"]}
    assert numbers == {"linear": 0, "kdtree": 1, "kmeans": 2, "composite": 3, "graph": 4}
    assert vorin.ALGORITHMS == ("linear", "kdtree", "kmeans", "composite", "graph")
    assert cli.ALGORITHMS == ("kmeans", "kdtree", "composite", "linear", "graph", "auto")
    tuned = {k["name"]: k["tuning"]["tuned_in"] for k in table["kinds"] if k["tuning"]}
    assert tuned == {"kmeans": "c", "kdtree": "c"}
    # The wider choice weighs every kind; the graph at its degrees.
    choice = {k["name"]: k["choice"] for k in table["kinds"]}
    assert all(choice.values())
    assert ("graph_degree", [32, 16, 48]) in [(vorin.kinds.python_name(key), values)
                                               for key, values in choice["graph"]["axes"]]
    # The table's float defaults are the numbers written, not their nearest float32.
    assert kinds.DEFAULT_TARGET == 0.9


@pytest.mark.parametrize("kind", vorin.ALGORITHMS)
def test_each_kind_builds_at_the_table_defaults_and_reports_them(kind):
    data = np.random.default_rng(3).random((400, 8), dtype=np.float32)
    index = vorin.Index(data, kind)
    assert index.algorithm == kind
    defaults = kinds.defaults_of(kind)
    assert {k: v for k, v in index.params.items() if k in defaults} == pytest.approx(defaults)
    ids, _ = index.search(data[:3], k=1)
    assert ids[:, 0].tolist() == [0, 1, 2]


def test_a_setting_of_one_kind_is_refused_by_another_and_checked_by_its_type():
    data = np.zeros((50, 4), dtype=np.float32)
    with pytest.raises(ValueError, match="Unknown setting prune_slack for algorithm 'kmeans'"):
        vorin.Index(data, "kmeans", prune_slack=1.5)
    with pytest.raises(ValueError, match="The prune_slack must be a number, got 'wide'"):
        vorin.Index(data, "graph", prune_slack="wide")
    with pytest.raises(ValueError, match="centers_init must be one of random, gonzales, kmeanspp"):
        vorin.Index(data, "kmeans", centers_init="best")
    # The library's own bound, reached because the package passed the value on as a number.
    with pytest.raises(ValueError, match="prune-slack"):
        vorin.Index(data, "graph", prune_slack=0.5)


def test_the_command_has_a_flag_for_every_setting_of_the_table(tmp_path):
    r = run("build", "--help")
    assert r.status == 0, r
    for name in kinds.KIND_SETTING_NAMES:
        flag = "--" + name.replace("_", "-")
        assert flag in r.out, flag
    data = tmp_path / "d.npy"
    np.save(data, np.random.default_rng(1).random((300, 8), dtype=np.float32))
    r = run("build", data, "-o", tmp_path / "g.vorin", "--algorithm", "kmeans", "--prune-slack",
            "1.5")
    assert r.status == 2 and "--prune-slack does not apply to kmeans" in r.err, r
    r = run("build", data, "-o", tmp_path / "g.vorin", "--algorithm", "graph", "--graph-degree",
            "8", "--build-width", "20", "--prune-slack", "1.5")
    assert r.status == 0, r
    assert vorin.load(tmp_path / "g.vorin").params["graph_degree"] == 8

import os
import re
import subprocess
import sys

import pytest

import ruzorira


def run_py(code, env_extra=None):
    env = dict(os.environ)
    env.pop("RUZORIRA_LOG", None)
    env.pop("NO_COLOR", None)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)


def test_import_prints_nothing_and_starts_no_thread():
    r = run_py(
        "import os, threading, ruzorira\n"
        "print(threading.active_count(), len(os.listdir('/proc/self/task')))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "1 1\n"
    assert r.stderr == ""


def test_module_contents():
    import ruzorira
    assert ruzorira.__name__ == "ruzorira"
    assert callable(ruzorira.init_logger)


@pytest.mark.parametrize("env", [{}, {"RUZORIRA_LOG": "debug"}, {"NO_COLOR": "1"}])
def test_init_logger_returns_none_twice(env):
    r = run_py(
        "import ruzorira\n"
        "a = ruzorira.init_logger()\n"
        "b = ruzorira.init_logger()\n"
        "print(a, b)\n", env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "None None\n"


def test_bad_filter_piece_warns_on_stderr():
    r = run_py("import ruzorira\nruzorira.init_logger()\n", {"RUZORIRA_LOG": "ruzorira=loud"})
    assert r.returncode == 0
    assert "ruzorira=loud" in r.stderr
    assert r.stdout == ""


def test_exported_names_and_method_order():
    assert [n for n in dir(ruzorira) if not n.startswith("__")] == sorted([
        "RuzoriRA", "SearchHit", "ReachabilityStep", "ReachabilityResult", "Edge",
        "IncomingEdge", "NodeView", "QueryRow", "HookContext", "Transaction", "init_logger"])
    # the class's method table; oql and oql_mut come with the query executor
    table = [
        "set_sync_mode", "load_ffi_hook", "clear_hook", "set_hook", "search_with_context",
        "insert", "insert_with_id", "link", "search", "search_batch", "search_advanced",
        "search_hybrid", "delete", "unlink", "update_payload", "patch_payload", "update_vector",
        "index_text", "index_keyword", "build_text_index", "create_index", "drop_index",
        "get_payload", "get_edges", "get_incoming_edges", "get", "neighbors", "reachable",
        "search_graph_first", "search_exact", "node_count", "flush", "dim", "all_node_ids",
        "migrate", "enable_auto_compaction", "set_auto_build_zevuza", "clear_search_state",
        "disable_auto_compaction", "compact", "reserve_nodes", "set_memory_limit",
        "estimated_memory", "__enter__", "__exit__", "batch_insert", "batch_insert_with_ids",
        "oql", "oql_mut", "leiden_cluster", "transaction", "close", "__len__", "__contains__",
        "__repr__"]
    present = [n for n in vars(ruzorira.RuzoriRA) if n in table]
    assert present == [n for n in table if hasattr(ruzorira.RuzoriRA, n)]
    assert set(table) - set(present) <= {"oql", "oql_mut"}


def test_long_work_logs_its_start_and_end(tmp_path):
    # Opening (with the node records it loads), the first search that builds the index
    # and saving: each says what it starts on and how long it took, at INFO.
    path = str(tmp_path / "long.odb")
    code = (
        "import random, ruzorira\n"
        "ruzorira.init_logger()\n"
        f"db = ruzorira.RuzoriRA({path!r}, dim=8)\n"
        "rng = random.Random(3)\n"
        "vs = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(10000)]\n"
        "db.batch_insert(vs, [{}] * 10000)\n"
        "db.search(vs[0])\n"
        "db.close()\n"
        f"ruzorira.RuzoriRA({path!r}, dim=8).close()\n")
    r = run_py(code, {"RUZORIRA_LOG": "info", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    secs = r"in \d+\.\d{3} s\)"
    expected = [
        rf"INFO ruzorira::database: 正在打开数据库：{path} \(Opening database: {path}\)",
        rf"INFO ruzorira::database: .*\(Database opened: {path}, 0 nodes {secs}",
        r"INFO ruzorira::database::pipeline: .*\(Building the ZeVUza index: 10000 nodes, dim=8\)",
        rf"INFO ruzorira::database::pipeline: .*\(ZeVUza index built: 10000 nodes {secs}",
        rf"INFO ruzorira::storage::file_format: .*\(Saving {path}: 10000 nodes\)",
        rf"INFO ruzorira::storage::file_format: .*\(Saved {path}: 10000 nodes {secs}",
        rf"INFO ruzorira::database: .*\(Opening database: {path}\)",
        rf"INFO ruzorira::storage::file_format: .*\(Loading {path}: 10000 node records\)",
        rf"INFO ruzorira::database: .*\(Database opened: {path}, 10000 nodes {secs}",
    ]
    lines = r.stdout.splitlines()
    at = 0
    for pattern in expected:
        while at < len(lines) and not re.search(pattern, lines[at]):
            at += 1
        assert at < len(lines), f"no line after the previous one matches {pattern}:\n{r.stdout}"
    # Logging stays off until init_logger.
    quiet = run_py(code.replace("ruzorira.init_logger()\n", ""), {"RUZORIRA_LOG": "info"})
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout == ""

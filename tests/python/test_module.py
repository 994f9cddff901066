import os
import subprocess
import sys

import pytest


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

"""Every ```python block of the README and the Python guide runs, each in a fresh
directory of its own and a fresh interpreter, so the documents cannot drift from the
module. A block that shows a failure states it with pytest.raises or try/except."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", ROOT / "docs" / "python.md"]

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def blocks():
    out = []
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            out.append(pytest.param(m.group(1), id=f"{doc.name}:{line}"))
    return out


def run_block(code, cwd):
    env = dict(os.environ)
    env.pop("RUZORIRA_LOG", None)
    # The plug-in example compiles against the C header as an installed one.
    include = str(ROOT / "include")
    env["CPATH"] = include + (os.pathsep + env["CPATH"] if env.get("CPATH") else "")
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True,
                          text=True, env=env, timeout=300)


def test_the_documents_have_examples():
    ids = [p.id for p in blocks()]
    assert sum(i.startswith("README.md:") for i in ids) >= 1
    assert sum(i.startswith("python.md:") for i in ids) >= 20


@pytest.mark.parametrize("code", blocks())
def test_example_runs(code, tmp_path):
    r = run_block(code, tmp_path)
    assert r.returncode == 0, f"--- code\n{code}\n--- stdout\n{r.stdout}\n--- stderr\n{r.stderr}"


def anchor(heading):
    # GitHub's rule: lower case, punctuation dropped except - and _, spaces to -.
    text = heading.strip().lower()
    return re.sub(r"\s", "-", re.sub(r"[^\w\- ]", "", text))


def test_links_into_the_guide_name_its_sections():
    guide = (ROOT / "docs" / "python.md").read_text(encoding="utf-8")
    outside_fences = re.sub(r"^```.*?^```", "", guide, flags=re.S | re.M)
    anchors = {anchor(h) for h in re.findall(r"^#+ (.*)$", outside_fences, re.M)}
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    links = re.findall(r"\(docs/python\.md#([^)]+)\)", readme)
    links += re.findall(r"\]\(#([^)]+)\)", guide)
    assert links
    assert sorted(set(links) - anchors) == []

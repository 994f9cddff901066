"""The typing stub against the module: the same classes, methods, properties and
functions, each method with the same parameters in the same order and the same
defaults as its text signature."""
import ast
import os

import pytest

import ruzorira

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "src", "bindings", "ruzorira.pyi")


def _stub():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


def _params(fn):
    """[(name, default)] of an ast function; a missing default is the class Ellipsis."""
    a = fn.args
    assert not (a.vararg or a.kwarg or a.kwonlyargs or a.posonlyargs), fn.name
    defaults = [...] * (len(a.args) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    return [(arg.arg, d) for arg, d in zip(a.args, defaults)]


def _module_params(obj):
    """The parameters of a module function from its text signature."""
    sig = obj.__nb_signature__
    assert len(sig) == 1, obj
    fn = ast.parse(sig[0][0] + ": ...").body[0]
    return _params(fn)


def _is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def _public(names):
    return {n for n in names if not n.startswith("_")}


def _stub_classes():
    return {c.name: c for c in _stub().body if isinstance(c, ast.ClassDef)}


def test_stub_names_the_module_contents():
    tree = _stub()
    stub_names = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert stub_names == _public(dir(ruzorira))


@pytest.mark.parametrize("cls", sorted(_stub_classes()))
def test_stub_class_matches_module(cls):
    real = getattr(ruzorira, cls)
    members = [n for n in _stub_classes()[cls].body if isinstance(n, ast.FunctionDef)]
    assert _public(m.name for m in members) == _public(vars(real)), cls
    for m in members:
        attr = vars(real).get(m.name)
        assert attr is not None, f"{cls}.{m.name} is not in the module"
        if _is_property(m):
            assert isinstance(attr, property), f"{cls}.{m.name} is not a property"
        else:
            assert _params(m) == _module_params(attr), f"{cls}.{m.name}"


def test_stub_functions_match_module():
    for fn in _stub().body:
        if isinstance(fn, ast.FunctionDef):
            assert _params(fn) == _module_params(getattr(ruzorira, fn.name)), fn.name

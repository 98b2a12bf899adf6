"""What the tests of the source checks share: a check script loaded as a module, and a
run of it over a small tree of files made for the case."""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import tempfile

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def load(script):
    """The check script `script` of scripts/ as a module."""
    name = script.replace("-", "_")
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(SCRIPTS, script))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run_on_tree(module, script, files):
    """(exit code, output lines) of the check over a tree holding `files`."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = module.main([script, root])
        return rc, out.getvalue().splitlines()


def expect_findings(test, module, script, cases):
    """Each case (what, file, its text, whether the check fails on it) on a tree of that one
    file: a failing check names the file and line first."""
    for what, rel, text, fails in cases:
        with test.subTest(what):
            rc, lines = run_on_tree(module, script, {rel: text})
            test.assertEqual(rc, 1 if fails else 0, lines)
            if fails:
                test.assertTrue(lines and lines[0].startswith(rel + ":1:"), lines)

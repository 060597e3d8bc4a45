"""The package installed by cmake --install into a fresh prefix imports from
there, with its stubs and marker, and works against the installed library."""

import os
import subprocess
import sys

import pytest

from conftest import sample


def test_the_installed_package_imports_and_recognises(tmp_path):
    build = os.environ.get("TAVORIN_BUILD_DIR")
    site = os.environ.get("TAVORIN_PYTHON_INSTALL_DIR")
    if not build or not site:
        pytest.skip("TAVORIN_BUILD_DIR and TAVORIN_PYTHON_INSTALL_DIR name no build (run through CTest)")
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("TAVORIN_CMAKE", "cmake"), "--install", build, "--prefix", str(prefix)],
                   check=True, capture_output=True)
    package = prefix / site / "tavorin"
    assert {"__init__.py", "__init__.pyi", "py.typed"} <= set(os.listdir(package))
    program = f"""
import sys, tavorin
assert tavorin.__file__.startswith({str(package)!r}), tavorin.__file__
c = tavorin.Catalogue()
c.learn_many([{sample("coffee.pgm")!r}, {sample("cat.pgm")!r}], progress=False)
print(" ".join(a.object_name for a in c.find({sample("scene.pgm")!r})))
print(next(l for l in open("/proc/self/maps") if "libsifttavorin" in l).split()[-1])
"""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(prefix / site)
    run = subprocess.run([sys.executable, "-c", program], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    found, library = run.stdout.splitlines()
    assert found == "cat coffee"
    assert library.startswith(str(prefix)), library

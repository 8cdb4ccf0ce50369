"""The engine's floor (launch-floor.c beside this file), compiled for a
benchmark with the system's cc and pkg-config.

    with floor.compiled() as program:
        subprocess.Popen([program, DIST_DIR])
"""
import contextlib
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


@contextlib.contextmanager
def compiled():
    folder = tempfile.mkdtemp(prefix="corvalto-launch-floor-")
    program = os.path.join(folder, "launch-floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["cc", "-O2", os.path.join(HERE, "launch-floor.c"), *flags, "-o", program], check=True)
    try:
        yield program
    finally:
        shutil.rmtree(folder, ignore_errors=True)

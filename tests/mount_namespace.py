"""Running an end-to-end test in a private mount namespace, where it may plug cameras by mounting.

Nothing the test mounts is seen outside it, and everything it mounted goes away with it.
"""
import os
import shutil
import subprocess
import sys

SKIP = 77  # the exit status ctest takes for a skipped test


def reexec_in_private_mount_namespace():
    """Runs this script again inside a private mount namespace and exits with its status.

    Returns at once when already inside one; exits with SKIP when that cannot be had (not root, no
    unshare, or no namespaces on this kernel).
    """
    if os.environ.get("KORVANE_E2E_IN_NAMESPACE") == "1":
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP: needs root and unshare to plug cameras by mounting them")
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: cannot make a mount namespace:", probe.stderr.decode().strip())
        sys.exit(SKIP)
    env = dict(os.environ, KORVANE_E2E_IN_NAMESPACE="1")
    result = subprocess.run(
        ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
    sys.exit(result.returncode)

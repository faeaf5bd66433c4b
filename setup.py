"""Builds the zuvst Python package: the project's libraries and server through CMake, then the pybind11
module, all placed inside the package (zuvst/lib, zuvst/bin) so that it finds its server wherever it is
installed."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        args = [
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=" + os.environ.get("ZUVST_BUILD_TYPE", "Release"),
            "-DZUVST_BUILD_PYTHON=ON", "-DZUVST_BUILD_TESTS=OFF", "-DZUVST_BUILD_CLI=ON",
            "-DZUVST_BUILD_BENCH=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DCMAKE_INSTALL_LIBDIR=lib",
            # The copies inside the package find each other by $ORIGIN, never through the build tree.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
        ]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        if shutil.which("ccache"):
            args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.check_call(args)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        targets = ["_zuvst", "zuvstserver"] + [t for t in os.environ.get("ZUVST_EXTRA_TARGETS", "").split() if t]
        # The Windows server, where Winelib is installed (the configure step decides).
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            windows = "ZUVST_WINDOWS_SERVER:BOOL=ON" in cache.read()
        if windows:
            targets.append("zuvstserver_win")
        subprocess.check_call(["cmake", "--build", build, "-j", jobs, "--target"] + targets)

        module = self.get_ext_fullpath(ext.name)
        package = os.path.dirname(module)
        os.makedirs(os.path.join(package, "lib"), exist_ok=True)
        os.makedirs(os.path.join(package, "bin"), exist_ok=True)
        built = [f for f in os.listdir(os.path.join(build, "python")) if f.startswith("_zuvst") and f.endswith(".so")]
        shutil.copyfile(os.path.join(build, "python", built[0]), module)
        # Each library under the name the others ask for (its soname), as a file: wheels keep no links.
        for name in sorted(os.listdir(os.path.join(build, "lib"))):
            path = os.path.join(build, "lib", name)
            soname_link = os.path.islink(path) and not name.endswith(".so")  # libzuvst.so.0
            unversioned = not os.path.islink(path) and name.endswith(".so")  # libfaultgrove.so
            if name.startswith("lib") and (soname_link or unversioned):
                shutil.copyfile(os.path.realpath(path), os.path.join(package, "lib", name))
        server = os.path.join(package, "bin", "zuvstserver")
        shutil.copyfile(os.path.join(build, "bin", "zuvstserver"), server)
        os.chmod(server, 0o755)
        if windows:
            shutil.copyfile(os.path.join(build, "bin", "zuvstserver.exe.so"), server + ".exe.so")
            os.chmod(server + ".exe.so", 0o755)


setup(
    packages=["zuvst"],
    package_dir={"zuvst": "python/zuvst"},
    package_data={"zuvst": ["py.typed", "*.pyi", "lib/*", "bin/*"]},
    ext_modules=[Extension("zuvst._zuvst", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)

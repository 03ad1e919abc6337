"""The build as a user and a packager meet it:

- `cmake --install` puts the executable in bin/ under the prefix (or under
  DESTDIR), where `morix-context-worker --version`, found on the PATH as the
  README writes it, prints the project's version; the reference and the
  rank table's licence go to the documentation folder;
- the version is written once: the sources hold no copy of it;
- with tests and benchmarks off (BUILD_TESTING=OFF, MORIX_BENCH=OFF), CMake
  configures without PCRE2, GoogleTest, Google Benchmark, Python or ICU's
  i18n library, while a build with tests asks for them.

    install_test.py CMAKE BUILD_DIR SOURCE_DIR VERSION GENERATOR CC CXX"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD = SOURCE = VERSION = GENERATOR = CC = CXX = None
EXE = "morix-context-worker"


def version_line():
    return f"morix-context-worker {VERSION} morix.context-worker.v1\n".encode()


def pc_file(module):
    out = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True, check=True)
    return out.stdout.strip()


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def test_install_under_a_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        exe = os.path.join(prefix, "bin", EXE)
        self.assertTrue(os.access(exe, os.X_OK), exe)
        # As the README writes it: the name alone, found on the PATH.
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + "/usr/bin:/bin")
        run = subprocess.run([EXE, "--version"], capture_output=True, env=env, timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, version_line(), b""))
        docs = os.path.join(prefix, "share", "doc", "morix_context_worker")
        for name, original in (("protocol.md", "docs/protocol.md"), ("README.md", "README.md"),
                               ("o200k_base/LICENSE", "third_party/o200k_base/LICENSE")):
            with open(os.path.join(docs, name), "rb") as a, open(os.path.join(SOURCE, original), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_install_under_destdir(self):
        stage = os.path.join(self.tmp, "stage")
        env = dict(os.environ, DESTDIR=stage)
        p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/opt/morix"], capture_output=True, env=env,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        run = subprocess.run([os.path.join(stage, "opt", "morix", "bin", EXE), "--version"], capture_output=True,
                             timeout=60)
        self.assertEqual(run.stdout, version_line())
        self.assertTrue(os.path.isfile(os.path.join(stage, "opt", "morix", "share", "doc", "morix_context_worker",
                                                    "protocol.md")))


class Version(unittest.TestCase):
    def test_written_once(self):
        copies = []
        for root, _, files in os.walk(os.path.join(SOURCE, "src")):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    if f'"{VERSION}"'.encode() in f.read():
                        copies.append(os.path.relpath(path, SOURCE))
        self.assertEqual(copies, [])


class Dependencies(unittest.TestCase):
    def configure(self, *options):
        """Configures a fresh build where pkg-config knows ICU's common library
        and SQLite only, and CMake finds no GoogleTest, Benchmark or Python."""
        with tempfile.TemporaryDirectory() as tmp:
            pc = os.path.join(tmp, "pkgconfig")
            os.makedirs(pc)
            for module in ("icu-uc", "sqlite3"):
                shutil.copy(pc_file(module), pc)
            env = {k: v for k, v in os.environ.items() if k != "PKG_CONFIG_PATH"}
            env["PKG_CONFIG_LIBDIR"] = pc
            args = [CMAKE, "-S", SOURCE, "-B", os.path.join(tmp, "build"), "-G", GENERATOR,
                    f"-DCMAKE_C_COMPILER={CC}", f"-DCMAKE_CXX_COMPILER={CXX}",
                    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                    "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON", *options]
            return subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)

    def test_the_executable_alone_needs_only_what_it_links(self):
        p = self.configure("-DBUILD_TESTING=OFF", "-DMORIX_BENCH=OFF")
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[-2000:])

    def test_a_build_with_tests_asks_for_their_tools(self):
        # The control: the same hiding does hide what tests need.
        p = self.configure("-DMORIX_BENCH=OFF")
        self.assertNotEqual(p.returncode, 0)


if __name__ == "__main__":
    CMAKE, BUILD, SOURCE, VERSION, GENERATOR, CC, CXX = sys.argv[1:8]
    del sys.argv[1:8]
    unittest.main(verbosity=2)

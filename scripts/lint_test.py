#!/usr/bin/env python3
"""Tests of scripts/lint: snippets each check must and must not flag, and one
run over a small tree for the walk and the report."""

import importlib.machinery
import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

LINT_PATH = Path(__file__).resolve().with_name("lint")
_loader = importlib.machinery.SourceFileLoader("lint", str(LINT_PATH))
_spec = importlib.util.spec_from_loader("lint", _loader)
lint = importlib.util.module_from_spec(_spec)
_loader.exec_module(lint)

# (check, path, code, lines flagged)
CASES = [
    # The environment is read in bin/config and the tests' one function only.
    (lint.check_getenv, "core/a.cpp", 'auto v = std::getenv("X");', [1]),
    (lint.check_getenv, "api/a.cpp", 'int a;\nauto v = ::getenv ("X");', [2]),
    (lint.check_getenv, "tests/a.cpp", 'secure_getenv("X");', [1]),
    (lint.check_getenv, "bin/configx/a.cpp", 'std::getenv("X");', [1]),
    (lint.check_getenv, "bin/config/settings.cpp", 'std::getenv("X");', []),
    (lint.check_getenv, "testing/support/environment.hpp", 'std::getenv(name);', []),
    (lint.check_getenv, "bin/main.cpp", '// std::getenv("X")\nlog("getenv(X)");', []),
    (lint.check_getenv, "scripts/tool.cpp", 'getenv("X");', []),
    # No <asio.hpp>, however spelled; text that only looks like it is fine.
    (lint.check_asio_header, "core/a.cpp", "#include <asio.hpp>", [1]),
    (lint.check_asio_header, "core/a.cpp", 'int a;\n  #  include "asio.hpp"', [2]),
    (lint.check_asio_header, "core/a.cpp", "#include <asio/awaitable.hpp>", []),
    (lint.check_asio_header, "core/a.cpp", "// #include <asio.hpp>", []),
    (lint.check_asio_header, "core/a.cpp", 'auto s = R"x(\n#include <asio.hpp>\n)x";', []),
    # Log targets are named in core/log_targets.hpp only; tests may make up their own.
    (lint.check_log_target_names, "core/a.cpp", 'log_target("kelvarn_core::x").info("y");', [1]),
    (lint.check_log_target_names, "bin/a.cpp", 'int a;\ncore::log_target( "kelvarn").warn("y");', [2]),
    (lint.check_log_target_names, "core/a.cpp", "log_target(peer.log_target).warn(w);", []),
    (lint.check_log_target_names, "core/a.cpp", 'logs::gossip().debug("log_target(\\"x\\")");', []),
    (lint.check_log_target_names, "core/log_test.cpp", 'log_target("kelvarn_test::x");', []),
    (lint.check_log_target_names, "api/a.cpp", 'constexpr core::LogTarget mine{"kelvarn_api::x"};', [1]),
    (lint.check_log_target_names, "core/log_targets.hpp", 'inline constexpr LogTarget a{"kelvarn"};', []),
    # Lambdas and braced temporaries in an awaited statement.
    (lint.check_awaited_temporaries, "a.cpp", "co_await f([&](int) { x(); });", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "co_await f([p = ptr]() mutable { return p; });", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "co_await [s]{ return run(s); }();", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "co_await g(a,\n    [=](auto v) {\n  use(v); });", [2]),
    (lint.check_awaited_temporaries, "a.cpp", 'co_await send(Message{"a", b});', [1]),
    (lint.check_awaited_temporaries, "a.cpp", 'auto r = co_await send({.name = "a"}, 2);', [1]),
    (lint.check_awaited_temporaries, "a.cpp", "co_await send(x, Pair<int, Big>{1, b});", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "if (auto r = co_await call(Request{id}); !r) {", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "f(co_await x, Y{});", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "f(Y{}, co_await x);", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "co_return reply(Msg{a},\n    co_await g());", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "auto r = h([&] { y(); }, co_await g());", [1]),
    (lint.check_awaited_temporaries, "a.cpp", "if (a) { f(Y{}); } co_await g();", []),
    (lint.check_awaited_temporaries, "a.cpp", "auto t = [&]() -> T { co_await g(); };", []),
    (lint.check_awaited_temporaries, "a.cpp",
     "co_await a(Q{});  // lint: awaited-temporary-ok: Q has constructors\nco_await b(Q{});", [2]),
    (lint.check_awaited_temporaries, "a.cpp", "co_await f(handler);", []),
    (lint.check_awaited_temporaries, "a.cpp", "co_await items[i]->wait(ec);", []),
    (lint.check_awaited_temporaries, "a.cpp", "co_await f(table[i](x));", []),
    (lint.check_awaited_temporaries, "a.cpp", "if (co_await ready()) { go(); }", []),
    (lint.check_awaited_temporaries, "a.cpp", "Reply r{co_await fetch()};", []),
    (lint.check_awaited_temporaries, "a.cpp", 'co_await log("{} [&](){}", x, \'{\');', []),
    (lint.check_awaited_temporaries, "a.cpp", "co_await f(); auto g = [&] { h(); };", []),
    (lint.check_awaited_temporaries, "a.cpp", "// co_await f([&] {});\nn = 1'000; co_await f(n);", []),
    (lint.check_awaited_temporaries, "a.cpp", "[[maybe_unused]] auto r = co_await f(v[0]);", []),
]


class Checks(unittest.TestCase):
    def test_cases(self):
        for check, path, code, lines in CASES:
            with self.subTest(check=check.__name__, code=code):
                found = [line for line, _ in check(lint.Source(path, code))]
                self.assertEqual(found, lines)


class Run(unittest.TestCase):
    def test_reports_findings_and_skips_build_folders(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "core").mkdir()
            (root / "core/CMakeLists.txt").write_text("kelvarn_folder_library(core)\n")
            (root / "core/a.cpp").write_text('int a;\nauto v = std::getenv("X");\n')
            (root / "core/b.cpp").write_text("int b;\n")
            build = root / "out"
            build.mkdir()
            (build / "CMakeCache.txt").write_text("")
            (build / "gen.cpp").write_text("#include <asio.hpp>\n")
            run = subprocess.run([sys.executable, str(LINT_PATH), tmp], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
            self.assertRegex(run.stdout, r"^core/a\.cpp:2: reads the environment")
            (root / "core/a.cpp").write_text("int a;\n")
            clean = subprocess.run([sys.executable, str(LINT_PATH), tmp], capture_output=True, text=True)
            self.assertEqual((clean.returncode, clean.stdout), (0, ""))


class IncludeArrows(unittest.TestCase):
    @staticmethod
    def tree(tmp, cmake, files):
        root = Path(tmp)
        for path, text in {"core/CMakeLists.txt": cmake, **files}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        return lint.lint(root)

    def test_includes_follow_the_declared_arrows(self):
        cmake = ("# kelvarn_folder_library(core/low DEPENDS core/top)\n"
                 "kelvarn_folder_library(core/low LINK x)\n"
                 "kelvarn_folder_library(core/mid DEPENDS core/low)\n"
                 "kelvarn_folder_library(core/top\n  DEPENDS core/mid LINK y)\n")
        with tempfile.TemporaryDirectory() as tmp:
            found = self.tree(tmp, cmake, {
                "core/top/a.cpp": '#include "core/low/l.hpp"\n#include "core/top/t.hpp"\n#include <x/y.h>\n',
                "core/low/l.hpp": 'int a;\n#include "core/mid/m.hpp"\n',
                "core/low/l_test.cpp": '#include "core/top/t.hpp"\n',
                "tests/e.cpp": '#include "core/top/t.hpp"\n',
            })
        self.assertEqual(found, ["core/low/l.hpp:2: core/low may not include core/mid/m.hpp: "
                                 "its library does not depend on core/mid"])

    def test_cycles_and_unknown_folders(self):
        cmake = ("kelvarn_folder_library(core/a DEPENDS core/b)\n"
                 "kelvarn_folder_library(core/b DEPENDS core/a core/gone)\n")
        files = {"core/c/x.cpp": "", "core/c/y.cpp": "", "bin/main.cpp": "", "tests/t.cpp": ""}
        with tempfile.TemporaryDirectory() as tmp:
            found = self.tree(tmp, cmake, files)
        self.assertEqual(found, [
            "core/CMakeLists.txt:1: the folders' libraries form a cycle: core/a -> core/b -> core/a",
            "core/CMakeLists.txt:2: core/b depends on core/gone, which declares no library",
            "core/c/x.cpp:1: core/c holds sources but declares no library (kelvarn_folder_library)",
        ])

    def test_no_declarations_at_all(self):
        with tempfile.TemporaryDirectory() as tmp:
            found = self.tree(tmp, "kelvarn_folder_library_renamed(core)\n", {"core/a.cpp": ""})
        self.assertEqual(found, ["CMakeLists.txt:1: no kelvarn_folder_library declarations found: "
                                 "the arrows between folders go unchecked"])


if __name__ == "__main__":
    unittest.main()

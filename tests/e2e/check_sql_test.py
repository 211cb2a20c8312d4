#!/usr/bin/python3
"""tools/check-sql passes on the daemon's sources and catches each kind of SQL that
could carry outside input."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SOURCE_DIR, "tools", "check-sql")


def check(root):
    r = subprocess.run([CHECK, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


class CheckSql(unittest.TestCase):
    def test_every_statement_of_the_daemon_is_a_constant_with_parameters(self):
        status, out = check(os.path.join(SOURCE_DIR, "src"))
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"check-sql: [1-9]\d* files, 0 offences")

    def test_catches_pasted_text_raw_libpq_calls_and_built_constants(self):
        statements = ('namespace sql {\n// a statement\ninline constexpr const char* kInsertLink =\n'
                      '    "INSERT INTO web_links VALUES ($1, $2) "\n    "ON CONFLICT DO NOTHING";\n}\n')
        cases = {
            "crawl/a.cpp": ('dbGlobal->exec(("DELETE FROM x WHERE h=\'" + host + "\'").c_str());\n',
                            "exec() with SQL"),
            "crawl/b.cpp": ("dbGlobal->queryId(\n    text.c_str(), {id});\n", "queryId() with SQL"),
            "dns/c.cpp": ('PQexec(conn, "SELECT 1");\n', "PQexec outside the pool"),
            "store/more.h": ('namespace sql {\ninline constexpr const char* kBad = "SELECT " EXTRA;\n}\n',
                             "kBad is not made of literals only"),
            # a statement constant anywhere in the tree, in any sql namespace
            "panel/d.cpp": ('namespace panel::sql {\ninline constexpr const char* kBad =\n'
                            '    "SELECT \'}\' " EXTRA;\n}  // namespace panel::sql\n',
                            "kBad is not made of literals only"),
            "explore/e.h": ('namespace explore::sql {\n#define COLUMNS "a, b"\n'
                            'inline constexpr const char* kGood = "SELECT 1";\n}\n',
                            "not a statement constant in a sql namespace: #define COLUMNS"),
            "search/f.h": ('namespace search {\nnamespace sql {\ninline const std::string kBuilt = '
                           'std::string("SELECT ") + name;\n}\n}\n',
                           "not a statement constant in a sql namespace: inline const std::string"),
            "scan/g.cpp": ("void g() { dbGlobal->exec(sql::kMissing); }\n",
                           "sql::kMissing is not a statement constant of a sql namespace"),
        }
        for name, (code, why) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "store"))
                with open(os.path.join(root, "store", "statements.h"), "w") as f:
                    f.write(statements)
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write("// dbGlobal->exec(notSql); in a comment is fine\n"
                            "void f() { dbGlobal->exec(sql::kInsertLink, {a, b}); }\n" + code)
                status, out = check(root)
                self.assertEqual(status, 1, out)
                self.assertIn(why, out)
                self.assertIn("1 offences", out)

if __name__ == "__main__":
    unittest.main(verbosity=2)

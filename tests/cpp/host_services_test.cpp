/*
 * Exercises the host helpers for name lookup, printing, directory creation and string conversion,
 * plus one complete crop::cut, inside a live interpreter. A test runs Python statements in the
 * fixture's globals dict, calls the C++ helper, often through a Namespace built over that dict,
 * and reads results back from the dict. sys.stdout and files on disk live outside the dict, so
 * tests that touch them put them back or delete them. An expected PythonError leaves its Python
 * error pending until take_error reads and clears it.
 */
#include "module/host_services.h"

#include "crop_export/object_crop.h"
#include "py_support.h"

#include <gtest/gtest.h>

namespace mirelkast {
namespace {

using testing::run;
using testing::take_error;

class HostServices : public ::testing::Test {
protected:
    // Google Test builds a new fixture object for each test, so a name rebound in one test, such
    // as len, does not reach the next.
    void SetUp() override { globals_ = testing::fresh_globals(); }
    // copy() adds a reference to the same dict and does not duplicate its contents, so a Namespace
    // made here sees whatever run() has bound so far. The builtins module comes as a borrowed
    // reference, hence Ref::borrow, which takes a count of its own.
    host::Namespace ns() const {
        return host::Namespace(globals_.copy(), Ref::borrow(testing::builtins_module()));
    }
    // Returns a borrowed reference that lives only as long as the dict entry, or null without an
    // error when the name is absent. Wrap it in Ref::borrow to keep it longer.
    PyObject* get(const char* name) const { return PyDict_GetItemString(globals_.get(), name); }
    Ref globals_;
};

TEST_F(HostServices, LooksUpTheNamespaceFirstThenTheBuiltins) {
    // len is now bound in both places, so the result shows which one wins. abs is found through
    // the builtins, and cv3 is in neither.
    run("len = 'rebound'", globals_.get());
    EXPECT_EQ(testing::as_string(ns().lookup("len").get()), "rebound");
    EXPECT_TRUE(PyCallable_Check(ns().lookup("abs").get()));
    EXPECT_THROW(ns().lookup("cv3"), PythonError);
    EXPECT_EQ(take_error(), "NameError: name 'cv3' is not defined");
}

TEST_F(HostServices, PrintsALineWithThePrintStatementsSoftSpaceRule) {
    if (PY_MAJOR_VERSION >= 3) GTEST_SKIP() << "Python 2 only: Python 3's print has no soft space";
    run("import sys, StringIO\n"
        "saved, sys.stdout = sys.stdout, StringIO.StringIO()\n",
        globals_.get());
    host::print_line(host::str("first"));
    // A print statement ending in a comma leaves softspace at 1. The next print then writes a
    // space first, which gives " (1, -2)", and sets the flag back to 0 after its newline.
    run("sys.stdout.softspace = 1", globals_.get());
    host::print_line(host::tuple({host::integer(1).get(), host::integer(-2).get()}));
    run("text, soft = sys.stdout.getvalue(), sys.stdout.softspace\n"
        "sys.stdout = saved\n",
        globals_.get());
    EXPECT_EQ(testing::as_string(get("text")), "first\n (1, -2)\n");
    EXPECT_EQ(testing::as_string(get("soft")), "0");
}

TEST_F(HostServices, PrintWithoutStdoutIsLostSysStdout) {
    run("import sys\nsaved = sys.stdout\ndel sys.stdout\n", globals_.get());
    EXPECT_THROW(host::print_line(host::str("nowhere")), PythonError);
    // Take the error before running more Python, which must not start with an exception pending.
    std::string error = take_error();
    run("sys.stdout = saved", globals_.get());
    EXPECT_EQ(error, "RuntimeError: lost sys.stdout");
}

// `os` stand-in whose makedirs misbehaves in the given way; everything else is the real os.
constexpr const char* racing_os =
    "import os as real_os, errno, tempfile, shutil\n"
    "class RacingOs(object):\n"
    "    path = real_os.path\n"
    "    def __init__(self, mode): self.mode = mode\n"
    "    def makedirs(self, p):\n"
    "        if self.mode in ('other process', 'other error'): real_os.makedirs(p)\n"
    "        if self.mode == 'other error': raise ValueError('not an OS error')\n"
    "        raise OSError(errno.EEXIST if self.mode == 'other process' else errno.EACCES, 'refused', p)\n"
    "root = tempfile.mkdtemp()\n"
    "target = real_os.path.join(root, 'made', 'meanwhile')\n";

TEST_F(HostServices, MakeDirsAcceptsADirectoryAnotherProcessMadeMeanwhile) {
    run(racing_os, globals_.get());
    // makedirs creates the directory and then raises EEXIST, as if another process had won the
    // race. The error must be swallowed because the directory is there.
    run("os = RacingOs('other process')", globals_.get());
    Ref target = Ref::borrow(get("target"));
    EXPECT_NO_THROW(host::make_dirs(ns(), target));
    EXPECT_FALSE(PyErr_Occurred());

    run("os = RacingOs('refused')", globals_.get());
    // target exists by now, so the refusal needs a path of its own that is still absent.
    Ref missing = host::concat(target, host::str("-not-there"));
    EXPECT_THROW(host::make_dirs(ns(), missing), PythonError);
    std::string refused = take_error();
    // The host's name for a refusal: OSError under 2.7, PermissionError under 3.
    run("refusal = type(OSError(errno.EACCES, 'refused')).__name__", globals_.get());
    // rfind with position 0 tests for a prefix. The path that follows in the message differs from
    // run to run.
    EXPECT_EQ(refused.rfind(testing::as_string(get("refusal")) + ": [Errno 13] refused", 0), 0u);

    // Here the directory does get made, yet the ValueError must still come through: an existing
    // directory excuses only an OS error.
    run("os = RacingOs('other error')", globals_.get());
    Ref other = host::concat(target, host::str("-other"));
    EXPECT_THROW(host::make_dirs(ns(), other), PythonError);
    EXPECT_EQ(take_error(), "ValueError: not an OS error");
    run("shutil.rmtree(root)", globals_.get());
}

TEST_F(HostServices, TextLikeConvertsBetweenTheTwoKindsOfString) {
    if (PY_MAJOR_VERSION >= 3) GTEST_SKIP() << "Python 2 only: Python 3 paths are str, nothing is converted";
    Ref bytes_root = host::str("/out");
    Ref unicode_root = steal_checked(PyUnicode_FromString("/out"));
    Ref bytes = host::str("\xe7\x8b\x97");                                      // "dog" in Chinese, UTF-8
    Ref text = steal_checked(PyUnicode_DecodeUTF8("\xe7\x8b\x97", 3, "strict"));
    EXPECT_EQ(host::text_like(bytes_root, bytes).get(), bytes.get());           // same kind: unchanged
    EXPECT_EQ(host::text_like(unicode_root, text).get(), text.get());
    EXPECT_TRUE(host::text_like(bytes_root, Ref::borrow(Py_None)).is_none());   // not a text: unchanged
    Ref encoded = host::text_like(bytes_root, text);                            // a UTF-8 file system here
    ASSERT_TRUE(PyBytes_Check(encoded.get()));
    EXPECT_EQ(std::string(PyBytes_AS_STRING(encoded.get())), "\xe7\x8b\x97");
    Ref decoded = host::text_like(unicode_root, bytes);
    ASSERT_TRUE(PyUnicode_Check(decoded.get()));
    // The comparison returns -1 on failure, which would pass as true, so the result is checked
    // against 1.
    EXPECT_EQ(PyObject_RichCompareBool(decoded.get(), text.get(), Py_EQ), 1);
}

// The crop code runs against any namespace holding the services it names,
// without the module shell.
TEST_F(HostServices, CutRunsAgainstANamespaceFilledLikeTheModules) {
    run("import os, sys, time, cv2, numpy as np, tempfile, shutil\n"
        "from xml.etree import ElementTree\n"
        "root = tempfile.mkdtemp()\n"
        "for d in ('JPEGImages', 'Annotations'): os.mkdir(os.path.join(root, d))\n"
        "cv2.imwrite(os.path.join(root, 'JPEGImages', 'p.jpg'), np.full((20, 30, 3), 90, np.uint8))\n"
        "open(os.path.join(root, 'Annotations', 'p.xml'), 'w').write(\n"
        "    '<annotation><object><name>cat</name><bndbox><xmin>2</xmin><ymin>3</ymin>'\n"
        "    '<xmax>12</xmax><ymax>9</ymax></bndbox></object></annotation>')\n"
        "out = os.path.join(root, 'out')\n",
        globals_.get());
    Ref count = crop::cut(ns(), Ref::borrow(get("root")), host::str("p"), Ref::borrow(get("out")));
    EXPECT_EQ(PyLong_AsLong(count.get()), 1);
    run("shape = cv2.imread(os.path.join(out, 'cat', 'p_1_cat.jpg')).shape\n"
        "shutil.rmtree(root)\n",
        globals_.get());
    // xmax - xmin = 12 - 2 = 10 columns and ymax - ymin = 9 - 3 = 6 rows. The array shape lists
    // rows first.
    EXPECT_EQ(testing::as_string(get("shape")), "(6, 10, 3)");
}

}  // namespace
}  // namespace mirelkast

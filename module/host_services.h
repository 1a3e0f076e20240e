// The host services: every effect of the crop export goes through one of
// these calls into the interpreter, its standard modules, cv2 and numpy.
//
// The modules are reached by name in the module namespace at the moment of
// use (the namespace dict first, then the built-ins), never cached, so that
// rebinding `os`, `cv2`, `np`, `time`, `sys` or `ElementTree` in the module
// changes what is called from then on. Every failure leaves the Python error
// set and throws PythonError; nothing here catches a service's error, with
// the two deliberate exceptions documented at make_dirs and parse_xml (whose
// entity refusal has a file of its own, module/entity_refusal.cpp).
#pragma once

#include "module/ref.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace mirelkast::host {

// Where names are looked up: a namespace dict, then a built-ins module.
// It owns both: a call holds what it runs against for its whole length,
// whatever Python code it runs meanwhile (a rebound service that drops the
// module, a second init of it).
class Namespace {
public:
    Namespace(Ref globals, Ref builtins) : globals_(std::move(globals)), builtins_(std::move(builtins)) {}
    // NameError "name '...' is not defined" when neither holds it. A failed
    // search (a key's own __eq__ raising) propagates.
    Ref lookup(const char* name) const;
    PyObject* globals() const { return globals_.get(); }

private:
    Ref globals_;
    Ref builtins_;
};

// Raises NameError "name '<name>' is not defined", the failed look-up's
// text, in place of any error pending.
[[noreturn]] void raise_name_error(const char* name);

// Plain values and operations of the interpreter.
Ref str(const char* text);
Ref integer(long value);
Ref attribute(const Ref& object, const char* name);
Ref call(const Ref& callable, std::initializer_list<PyObject*> args);
Ref concat(const Ref& left, const Ref& right);       // left + right
Ref tuple(std::initializer_list<PyObject*> items);
// A list of the items. Made only once every item exists: Python code run
// while one is being computed must never meet a list with empty slots.
Ref list(std::initializer_list<PyObject*> items);
Py_ssize_t length(const Ref& sequence);              // len(sequence)
Ref item(const Ref& sequence, Py_ssize_t index);     // sequence[index]
bool is_true(const Ref& value);
bool contains(const Ref& container, const Ref& part);  // part in container
bool equals(const Ref& value, const char* text);     // value == text
bool greater_than(const Ref& value, long number);    // value > number
Ref to_int(const Ref& text);                         // int(text)
// True for a string the host's path functions take as a name: str or
// unicode under Python 2, str under Python 3.
bool is_text(const Ref& value);
// fmt.format(*values), with the str method, so "{:40}" pads on the right.
// Under Python 2 a byte-string format cannot take a non-ASCII unicode value
// (the result would be encoded in ASCII): with one among the values the
// whole format is done in unicode, any byte-string value decoded from the
// file system's encoding (undecodable bytes replaced), so that the format
// never fails. With byte strings and ASCII texts only, it is the byte-string
// format.
Ref format(const char* fmt, std::initializer_list<PyObject*> values);
// `text` as the same kind of string as `model`, the path it is joined to.
// Under Python 2 a unicode text under a byte-string model is encoded, and a
// byte string under a unicode model decoded, in the file system's encoding
// (UTF-8 where that is ASCII): non-ASCII labels come from the XML reader as
// unicode, and picture names from a unicode listing, so both meet roots of
// either kind. Under Python 3 paths are str as the host's os functions give
// them, and nothing is converted. Anything else comes back unchanged.
Ref text_like(const Ref& model, const Ref& text);

// The console line: the value's string form and a line feed on the current
// sys.stdout. Under Python 2 it is the print statement's, with a blank first
// when the stream's soft-space flag is set, and RuntimeError "lost
// sys.stdout" without a stream; a unicode line is written as the statement
// writes it, except to a file with no encoding of its own (a pipe, a plain
// file), where the statement would fail on non-ASCII text: there it goes in
// the file system's encoding. Under Python 3 it is print(value), with the
// same RuntimeError when sys.stdout is missing or None.
void print_line(const Ref& value);

// os, os.path
Ref path_join(const Namespace& ns, const Ref& a, const Ref& b);
Ref path_join(const Namespace& ns, const Ref& a, const Ref& b, const Ref& c);
bool path_exists(const Namespace& ns, const Ref& path);
// os.makedirs. A directory that another process made between the caller's
// existence test and this call is accepted: when making fails with OSError
// and the path is then a directory, the error is dropped. Any other failure
// propagates unchanged.
void make_dirs(const Namespace& ns, const Ref& path);
Ref list_dir(const Namespace& ns, const Ref& dir);
std::pair<Ref, Ref> split_ext(const Namespace& ns, const Ref& entry);
Ref path_separator(const Namespace& ns);             // os.sep
Ref alt_path_separator(const Namespace& ns);         // os.altsep (may be None)
Ref drive_of(const Namespace& ns, const Ref& path);  // os.path.splitdrive(path)[0]

// sys, time
Ref argv(const Namespace& ns);
void sleep(const Namespace& ns, long seconds);

// A file opened for binary reading by the built-in open (looked up at call
// time, like every other service, so a caller can rebind it), and closed
// when the InputFile goes, also while an error is in flight, which then stays
// the one reported. An error of open itself is thrown, as PythonError.
// True when the pending error is one of the file functions' own (IOError or
// OSError: a missing file, a directory, no permission, a failed read).
bool file_error_pending();

class InputFile {
public:
    InputFile(const Namespace& ns, const Ref& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
    const Ref& get() const { return file_; }
    // file.read(size): at most `size` bytes, fewer only at the end of the file.
    std::string read(std::size_t size) const;

private:
    Ref file_;
};

// cv2, numpy. Under Python 3 a path that is not valid UTF-8 (surrogate
// escapes of the file system's bytes) goes to the codec as those bytes: the
// codec cannot take it as str.
Ref image_read(const Namespace& ns, const Ref& path);  // cv2.imread(path), may be None
// cv2.imwrite(path, image, [int(cv2.IMWRITE_JPEG_QUALITY), quality]), as a truth value.
bool image_write_jpeg(const Namespace& ns, const Ref& path, const Ref& image, long quality);
Ref array_shape(const Namespace& ns, const Ref& array);  // np.shape(array)
// image[row_begin:row_end, col_begin:col_end, :], the array package's own
// slicing: a view sharing the pixels, bounds clamped by the slice rules.
Ref crop_view(const Ref& image, const Ref& row_begin, const Ref& row_end, const Ref& col_begin,
              const Ref& col_end);

// xml.etree.ElementTree
// ElementTree.parse(path, ElementTree.XMLParser()), refusing entity
// declarations: an annotation declaring one fails with ElementTree.ParseError
// "entity declaration refused: <path>" before any entity is expanded, as the
// reader's own well-formedness errors do. Documents without declarations,
// a DOCTYPE included, parse as with the default parser. The refusal is made
// in the same parse that builds the tree, on the bytes the reader reads
// (module/entity_refusal.cpp). A reader with no XMLParser is asked for
// parse(path) alone: what it makes of entities is then its own affair.
Ref parse_xml(const Namespace& ns, const Ref& path);
Ref find_all(const Ref& element, const char* tag);  // element.findall(tag)
Ref find(const Ref& element, const char* tag);      // element.find(tag)
Ref text_of(const Ref& element);                    // element.text

}  // namespace mirelkast::host

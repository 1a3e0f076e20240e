// The annotation reader's parse, with entity declarations refused (see
// parse_xml in module/host_services.h): a declared entity could expand a
// few hundred bytes into gigabytes, or pull in a file from elsewhere.
//
// The refusal is made in the very parse that builds the tree, on the bytes
// the reader itself reads, so no second opening of the file can differ from
// what is checked. Where the reader's parser exposes its expat parser
// (`_parser`, Python 2's ElementTree) the refusing handler goes there.
// Otherwise the reader is given a parser of this file's own: it passes each
// chunk the reader reads through an expat parser that refuses declarations,
// up to the root element (no declaration can follow it), before it feeds the
// chunk to the reader's parser.
#include "module/host_services.h"

#include "module/interpreter.h"

namespace mirelkast::host {

namespace {

// Handlers given to an expat parser. Expat holds only a borrowed reference
// to a handler while it runs it, so Python code run from inside (a path's
// __format__) can drop the handler, and with it its self: each one owns what
// it needs before anything else happens.

// Self: (ParseError, path). Raising from a handler stops expat at once,
// before the declared entity can be referenced, let alone expanded. The
// message goes in as a native string: ParseError is a SyntaxError, which
// under Python 2 can show no non-ASCII unicode message at all.
PyObject* refuse_entity_declaration(PyObject* self, PyObject* /*args*/) {
    Ref error_type = Ref::borrow(PyTuple_GET_ITEM(self, 0));
    Ref path = Ref::borrow(PyTuple_GET_ITEM(self, 1));
    try {
        Ref message = compat::native_bytes(format("entity declaration refused: {}", {path.get()}));
        PyErr_SetObject(error_type.get(), message.get());
    } catch (...) {
        set_error_from_exception();
    }
    return nullptr;
}

// The prolog ends where the root element starts: stop there, with the
// StopIteration that the refusing parser takes for "done".
PyObject* stop_at_root_element(PyObject* /*self*/, PyObject* /*args*/) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

PyMethodDef refuse_entity_declaration_def = {"refuse_entity_declaration", refuse_entity_declaration,
                                             METH_VARARGS, nullptr};
PyMethodDef stop_at_root_element_def = {"stop_at_root_element", stop_at_root_element, METH_VARARGS, nullptr};

void set_handler(const Ref& expat_parser, const char* name, PyMethodDef* def, const Ref& self) {
    Ref handler = steal_checked(PyCFunction_New(def, self.get()));
    check_status(PyObject_SetAttrString(expat_parser.get(), name, handler.get()));
}

// object.name, or nothing when it has no such attribute.
Ref optional_attribute(const Ref& object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else if (!value) throw PythonError();
    return value;
}

bool error_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// The parser given to the reader: feed(data) and close(), as the reader's
// parse calls them. `checker` is the refusing expat parser while the prolog
// lasts, NULL once the root element has started or expat has given up on
// the prolog (what is not well-formed the reader then reports, as its own
// error). Every field is owned; each call owns what it uses for its length,
// whatever Python code runs meanwhile.
struct RefusingParser {
    PyObject_HEAD
    PyObject* parser;       // the reader's XMLParser(), fed every chunk
    PyObject* checker;      // the refusing expat parser, or NULL
    PyObject* refusal;      // (ParseError, path), the refusal's self
    PyObject* expat_error;  // pyexpat.error
};

RefusingParser* as_refusing(PyObject* self) { return reinterpret_cast<RefusingParser*>(self); }

// Passes `data` through the checker, `final` for the end of the document.
// The refusal propagates, and so does an interrupt or any other failure;
// the root element's start, or a prolog expat cannot read, ends the check.
void check_prolog(RefusingParser* p, PyObject* data, bool final) {
    // Taken out while it parses: a chunk fed from inside one of its handlers
    // (a path's __format__ finding this parser) goes on to the reader's
    // parser, and expat is never entered twice.
    Ref checker = Ref::steal(p->checker);
    p->checker = nullptr;
    if (!checker) return;
    Ref refusal = Ref::borrow(p->refusal);
    Ref expat_error = Ref::borrow(p->expat_error);
    // Called directly, not through host::call: the check ends in an error
    // for almost every document (the root element's StopIteration), and
    // that outcome is no failure to unwind for.
    Ref args = tuple({data, final ? Py_True : Py_False});
    Ref parsed = Ref::steal(PyObject_Call(attribute(checker, "Parse").get(), args.get(), nullptr));
    if (parsed) {
        if (!final && !p->checker) p->checker = checker.release();
        return;
    }
    if (error_matches(PyTuple_GET_ITEM(refusal.get(), 0))) throw PythonError();
    if (!error_matches(PyExc_StopIteration) && !error_matches(expat_error.get())) throw PythonError();
    PyErr_Clear();
}

// The reader's parser, owned for a call; RuntimeError once the collector has
// cleared it.
Ref reader_parser(RefusingParser* p) {
    if (!p->parser) {
        PyErr_SetString(PyExc_RuntimeError, "parser cleared");
        throw PythonError();
    }
    return Ref::borrow(p->parser);
}

PyObject* refusing_feed(PyObject* self, PyObject* data) {
    try {
        Ref parser = reader_parser(as_refusing(self));
        check_prolog(as_refusing(self), data, false);
        return call(attribute(parser, "feed"), {data}).release();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject* refusing_close(PyObject* self, PyObject* /*unused*/) {
    try {
        Ref parser = reader_parser(as_refusing(self));
        Ref end = steal_checked(PyBytes_FromStringAndSize(nullptr, 0));
        check_prolog(as_refusing(self), end.get(), true);
        return call(attribute(parser, "close"), {}).release();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

// Each owned field, for the collector's two walks.
template <class Each>
void each_field(PyObject* self, Each&& each) {
    RefusingParser* p = as_refusing(self);
    for (PyObject** field : {&p->parser, &p->checker, &p->refusal, &p->expat_error}) each(*field);
}

int refusing_traverse(PyObject* self, visitproc visit, void* arg) {
    int result = 0;
    each_field(self, [&](PyObject* field) {
        if (!result && field) result = visit(field, arg);
    });
    return result;
}

int refusing_clear(PyObject* self) {
    each_field(self, [](PyObject*& field) { Py_CLEAR(field); });
    return 0;
}

void refusing_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    refusing_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef refusing_methods[] = {
    {"feed", refusing_feed, METH_O, nullptr},
    {"close", refusing_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* refusing_parser_type() {
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    if (!type.tp_name) {
        type.tp_name = "mirelkast.EntityRefusingParser";
        type.tp_basicsize = sizeof(RefusingParser);
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        type.tp_dealloc = refusing_dealloc;
        type.tp_traverse = refusing_traverse;
        type.tp_clear = refusing_clear;
        type.tp_methods = refusing_methods;
        if (PyType_Ready(&type) < 0) {
            type.tp_name = nullptr;  // tried again at the next parse
            throw PythonError();
        }
    }
    return &type;
}

// A refusing parser in front of the reader's `parser`.
Ref refusing_parser(const Ref& parser, const Ref& refusal) {
    Ref expat = steal_checked(PyImport_ImportModule("pyexpat"));
    Ref checker = call(attribute(expat, "ParserCreate"), {});
    set_handler(checker, "EntityDeclHandler", &refuse_entity_declaration_def, refusal);
    set_handler(checker, "StartElementHandler", &stop_at_root_element_def, Ref());
    Ref expat_error = attribute(expat, "error");
    RefusingParser* made = PyObject_GC_New(RefusingParser, refusing_parser_type());
    if (!made) throw PythonError();
    made->parser = parser.copy().release();
    made->checker = checker.release();
    made->refusal = refusal.copy().release();
    made->expat_error = expat_error.release();
    PyObject_GC_Track(made);
    return Ref::steal(reinterpret_cast<PyObject*>(made));
}

}  // namespace

Ref parse_xml(const Namespace& ns, const Ref& path) {
    Ref reader = ns.lookup("ElementTree");
    Ref parser_type = optional_attribute(reader, "XMLParser");
    if (!parser_type) return call(attribute(reader, "parse"), {path.get()});
    Ref parser = call(parser_type, {});
    Ref refusal = tuple({attribute(reader, "ParseError").get(), path.get()});
    if (Ref expat_parser = optional_attribute(parser, "_parser")) {
        set_handler(expat_parser, "EntityDeclHandler", &refuse_entity_declaration_def, refusal);
        return call(attribute(reader, "parse"), {path.get(), parser.get()});
    }
    return call(attribute(reader, "parse"), {path.get(), refusing_parser(parser, refusal).get()});
}

}  // namespace mirelkast::host

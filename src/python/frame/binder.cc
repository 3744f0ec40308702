/*
 * Matches a call's positional and keyword arguments to a Signature's parameter table and builds
 * interpreter-style TypeError messages for binding failures. Args fills its slots in three passes:
 * positional arguments first, then each keyword by name, then a scan for required parameters still
 * empty. bind_constructor turns a tuple-and-dict constructor call into the same fastcall layout,
 * so both paths share Args. Slots hold borrowed pointers, so the call's arguments must outlive the
 * Args.
 */
#include "frame/binder.h"

#include <string_view>
#include <vector>

namespace qmr::py {

// For example, owner "Engine" and name "snapshot" give "Engine.snapshot()", while an empty owner
// gives "snapshot()".
std::string display_name(const Signature& sig) {
    std::string out;
    if (!sig.owner.empty()) {
        out += sig.owner;
        out += '.';
    }
    out += sig.name;
    out += "()";
    return out;
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names are joined by " and "; three or more take ", " between them and ", and "
        // before the last.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// For example, two absent positionals x and y give "f() missing 2 required positional arguments:
// 'x' and 'y'".
[[noreturn]] void missing(const Signature& sig, const std::vector<std::string_view>& names, const char* what) {
    raise(PyExc_TypeError, display_name(sig) + " missing " + std::to_string(names.size()) + " required " + what +
                               (names.size() == 1 ? " argument" : " arguments") + ": " + quoted_list(names));
}

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t n = 0;
    // The view points into the str object's cached UTF-8, which stays valid while the name tuple
    // is alive.
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    if (s == nullptr) throw_python_error();
    return {s, static_cast<std::size_t>(n)};
}

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    const std::size_t n_params = sig.params.size();
    std::size_t n_positional = 0;
    std::size_t n_required_positional = 0;
    // Keyword-only parameters never take positional values; the remaining count and its required
    // part bound the accepted positional count.
    for (const Param& p : sig.params) {
        if (p.keyword_only) continue;
        ++n_positional;
        if (p.required()) ++n_required_positional;
    }

    const auto given = static_cast<std::size_t>(nargs);
    if (given > n_positional) {
        const std::string were = given == 1 ? " was given" : " were given";
        // With no optional positionals the message names one count; otherwise it names a range,
        // e.g. "takes from 1 to 3 positional arguments but 4 were given".
        if (n_required_positional == n_positional) {
            raise(PyExc_TypeError, display_name(sig) + " takes " + std::to_string(n_positional) +
                                       " positional arguments but " + std::to_string(given) + were);
        }
        raise(PyExc_TypeError, display_name(sig) + " takes from " + std::to_string(n_required_positional) + " to " +
                                   std::to_string(n_positional) + " positional arguments but " +
                                   std::to_string(given) + were);
    }
    // Positional i goes to table slot i, so every keyword-only parameter must come after all
    // positional ones in the table.
    for (std::size_t i = 0; i < given; ++i) values_[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n_kw; ++k) {
            const std::string_view name = utf8_view(PyTuple_GET_ITEM(kwnames, k));
            std::size_t i = 0;
            while (i < n_params && sig.params[i].name != name) ++i;
            if (i == n_params) {
                raise(PyExc_TypeError,
                      display_name(sig) + " got an unexpected keyword argument '" + std::string(name) + "'");
            }
            // A slot already filled, positionally or by an earlier keyword, makes this a
            // duplicate.
            if (values_[i] != nullptr) {
                raise(PyExc_TypeError,
                      display_name(sig) + " got multiple values for argument '" + std::string(name) + "'");
            }
            // Keyword values follow the positionals in the argument array, in kwnames order.
            values_[i] = args[nargs + k];
        }
    }

    std::vector<std::string_view> absent_positional;
    std::vector<std::string_view> absent_keyword;
    // Every absent required parameter is collected so that one error names them all; positional
    // ones are reported before keyword ones.
    for (std::size_t i = 0; i < n_params; ++i) {
        const Param& p = sig.params[i];
        if (values_[i] != nullptr || !p.required()) continue;
        (p.keyword_only ? absent_keyword : absent_positional).push_back(p.name);
    }
    if (!absent_positional.empty()) missing(sig, absent_positional, "positional");
    if (!absent_keyword.empty()) missing(sig, absent_keyword, "keyword");
}

Args bind_constructor(const Signature& sig, PyObject* args, PyObject* kwargs) {
    // Fastcall arguments: positional values followed by the keyword values,
    // with a tuple of the keyword names. The values stay borrowed from the
    // tuple and the dict, which outlive the call.
    std::vector<PyObject*> stack;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    // An empty kwargs dict counts as no keywords and leaves kwnames null.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0;
        Py_ssize_t i = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so the borrowed key is increfed first and the
            // tuple then owns it.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), i++, key);
            stack.push_back(value);
        }
    }
    // stack and kwnames live until Args is built. Afterwards Args keeps only the value pointers,
    // which are borrowed from args and kwargs.
    return Args(sig, stack.data(), nargs, kwnames.get());
}

}  // namespace qmr::py

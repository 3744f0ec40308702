// Binds the positional and keyword arguments of a fastcall to the
// parameters of a table (params.h) and hands them out converted by kind.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "frame/convert.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "qmr/core/fatal.h"

namespace qmr::py {

class Args {
public:
    // Matches the arguments to the parameters; on a missing or surplus
    // argument, an unknown keyword or one given twice raises TypeError with
    // the interpreter's usual wording, prefixed by "Class.method()".
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    const Signature& signature() const { return sig_; }
    // The bound object (borrowed from the call), or null when left out.
    PyObject* raw(std::size_t i) const { return values_[i]; }

    // A Required parameter, converted by C.
    template <class C>
    typename C::type get(std::size_t i) const {
        check(i, C::kind, Presence::Required, Presence::Required);
        return convert_named<C>(i, values_[i]);
    }

    // A parameter that may be None (or left out): nullopt then.
    template <class C>
    std::optional<typename C::type> get_optional(std::size_t i) const {
        check(i, C::kind, Presence::RequiredOrNone, Presence::DefaultNone);
        if (values_[i] == nullptr || values_[i] == Py_None) return std::nullopt;
        return convert_named<C>(i, values_[i]);
    }

    // A parameter with a default value, which `fallback` gives when left out.
    template <class C>
    typename C::type get_or(std::size_t i, typename C::type fallback) const {
        check(i, C::kind, Presence::DefaultValue, Presence::DefaultValue);
        if (values_[i] == nullptr) return fallback;
        return convert_named<C>(i, values_[i]);
    }

private:
    // The parameter table and the converter a method uses for it must agree.
    void check(std::size_t i, Kind kind, Presence a, Presence b) const {
        fatal_check(i < sig_.params.size() && sig_.params[i].kind == kind &&
                        (sig_.params[i].presence == a || sig_.params[i].presence == b),
                    "parameter table and converter disagree");
    }

    template <class C>
    typename C::type convert_named(std::size_t i, PyObject* obj) const {
        try {
            return C::convert(obj);
        } catch (const PyErrorAlreadySet&) {
            name_argument_error(sig_.params[i].name);
            throw;
        }
    }

    const Signature& sig_;
    std::array<PyObject*, kMaxParams> values_{};
};

// Binds a constructor's arguments (a tuple, and a dict of keywords or null)
// as a fastcall would pass them.
Args bind_constructor(const Signature& sig, PyObject* args, PyObject* kwargs);

// "Class.method()" or "function()", the prefix of the binding messages.
std::string display_name(const Signature& sig);

}  // namespace qmr::py

/*
 * Turns method entries into the null-terminated PyMethodDef array, each row pointing at its own
 * stored name and a docstring generated from the entry's Signature.
 */
#include "frame/method_table.h"

#include "frame/signature_doc.h"

namespace qmr::py {

MethodTable::MethodTable(std::initializer_list<MethodEntry> entries) {
    // Reserved so that no push reallocates: a short name sits inside the string itself, and moving
    // it would leave the c_str pointers already in defs_ dangling.
    names_.reserve(entries.size());
    docs_.reserve(entries.size());
    defs_.reserve(entries.size() + 1);
    for (const MethodEntry& e : entries) {
        names_.emplace_back(e.sig->name);
        docs_.push_back(signature_doc(*e.sig));
        int flags = METH_FASTCALL | METH_KEYWORDS;
        if (e.sig->receiver == Receiver::Static) flags |= METH_STATIC;
        defs_.push_back(PyMethodDef{names_.back().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(e.call)),
                                    flags, docs_.back().c_str()});
    }
    defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
}

}  // namespace qmr::py

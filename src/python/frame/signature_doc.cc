/*
 * Renders a Signature as a docstring: the name, then the parameters with $self first for instance
 * methods, a bare * before the first keyword-only one and any default, then the "--" separator and
 * the description.
 */
#include "frame/signature_doc.h"

namespace qmr::py {

std::string signature_doc(const Signature& sig) {
    std::string out(sig.name);
    out += '(';
    bool first = true;
    auto sep = [&] {
        if (!first) out += ", ";
        first = false;
    };
    if (sig.receiver == Receiver::Instance) {
        sep();
        out += "$self";
    }
    bool star = false;
    for (const Param& p : sig.params) {
        // Emitted once only; well_formed places every keyword-only parameter last, so one star
        // covers them all.
        if (p.keyword_only && !star) {
            sep();
            out += '*';
            star = true;
        }
        sep();
        out += p.name;
        if (p.presence == Presence::DefaultNone) {
            out += "=None";
        } else if (p.presence == Presence::DefaultValue) {
            out += '=';
            out += p.default_text;
        }
    }
    out += ")\n--\n\n";
    out += sig.description;
    return out;
}

}  // namespace qmr::py

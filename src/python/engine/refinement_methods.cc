// set_refinement_mode, refinement_mode, set_token_reweighting and
// token_reweighting: run-time settings held in memory only. All keep the
// interpreter lock and take the engine mutex only to read or replace one
// setting.
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "frame/convert.h"
#include "qmr/retrieval/refinement.h"

namespace qmr::py {

namespace {

// Only mode is required. The three tuning values arrive as nullopt when omitted, and
// parse_refinement_mode supplies the defaults.
constexpr Param kSetRefinementModeParams[] = {
    {"mode", Kind::Str},
    {"alpha", Kind::F32, Presence::DefaultNone},
    {"beta", Kind::F32, Presence::DefaultNone},
    {"k_prime", Kind::U64, Presence::DefaultNone},
};
constexpr Signature kSetRefinementMode{
    "Engine", "set_refinement_mode", Receiver::Instance, kSetRefinementModeParams,
    "Choose how mem_read refines the candidates of per-token queries.\n\n"
    "mode is \"none\", \"centered\" (or \"mean_centered\"), \"whitened\" (or \"zca\") or \"prf\" (or\n"
    "\"latent_prf\"). alpha, beta and k_prime tune \"prf\" (defaults 0.7, 0.3 and 3) and are ignored\n"
    "by the other modes. Kept in memory only: every open starts with \"none\"."};

Ref set_refinement_mode(EngineObject& self, const Args& args) {
    const std::string mode = args.get<Str>(0);
    const std::optional<float> alpha = args.get_optional<F32>(1);
    const std::optional<float> beta = args.get_optional<F32>(2);
    const std::optional<std::uint64_t> k_prime = args.get_optional<U64>(3);
    // The strategy is built and checked before the engine is touched, so an unknown mode raises
    // RuntimeError and leaves the current strategy in place.
    std::unique_ptr<RefinementStrategy> strategy = parse_refinement_mode(mode, alpha, beta, k_prime);
    if (!strategy) {
        raise(PyExc_RuntimeError,
              "unknown refinement mode '" + mode + "' (expected 'none', 'centered', 'prf', or 'whitened')");
    }
    // Ownership of the strategy moves into the engine, replacing the previous one; strategy is
    // empty after this line.
    with_engine(self, [&](Engine& e) { e.set_refinement(std::move(strategy)); });
    return Ref::borrow(Py_None);
}

constexpr Signature kRefinementMode{
    "Engine", "refinement_mode", Receiver::Instance, {},
    "Return the canonical name of the refinement mode: \"none\", \"centered\", \"whitened\" or \"prf\"."};

Ref refinement_mode(EngineObject& self, const Args&) {
    // The name is copied inside the lambda, so the returned text does not depend on the strategy
    // staying alive after the engine mutex is released.
    const std::string name = with_engine(self, [](Engine& e) { return std::string(e.refinement().name()); });
    return checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

constexpr Param kSetTokenReweightingParams[] = {{"enabled", Kind::Bool}};
constexpr Signature kSetTokenReweighting{
    "Engine", "set_token_reweighting", Receiver::Instance, kSetTokenReweightingParams,
    "Set the token-reweighting switch. It is stored and reported only: no read depends on it."};

Ref set_token_reweighting(EngineObject& self, const Args& args) {
    const bool enabled = args.get<Bool>(0);
    with_engine(self, [&](Engine& e) { e.set_token_reweighting(enabled); });
    return Ref::borrow(Py_None);
}

constexpr Signature kTokenReweighting{"Engine", "token_reweighting", Receiver::Instance, {},
                                      "Return the token-reweighting switch (False after every open)."};

Ref token_reweighting(EngineObject& self, const Args&) {
    // The bool is read under with_engine and mapped to the shared True or False object.
    return Ref::borrow(with_engine(self, [](Engine& e) { return e.token_reweighting(); }) ? Py_True : Py_False);
}

}  // namespace

// These four definitions are the refinement family that methods.h declares extern.
const MethodEntry kSetRefinementModeEntry{&kSetRefinementMode,
                                          method_entry<EngineObject, kSetRefinementMode, set_refinement_mode>};
const MethodEntry kRefinementModeEntry{&kRefinementMode, method_entry<EngineObject, kRefinementMode, refinement_mode>};
const MethodEntry kSetTokenReweightingEntry{
    &kSetTokenReweighting, method_entry<EngineObject, kSetTokenReweighting, set_token_reweighting>};
const MethodEntry kTokenReweightingEntry{&kTokenReweighting,
                                         method_entry<EngineObject, kTokenReweighting, token_reweighting>};

}  // namespace qmr::py

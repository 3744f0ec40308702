// A fatal internal check: a consistency condition that must never fail. It
// stops the current call with a fixed message (it is not an error value); a
// stop while the engine mutex is held poisons that mutex for good.
#pragma once

#include <stdexcept>
#include <string>

namespace qmr {

class FatalCheck : public std::logic_error {
public:
    explicit FatalCheck(const std::string& what) : std::logic_error(what) {}
};

// Throws FatalCheck with `message` when `condition` is false.
inline void fatal_check(bool condition, const char* message) {
    if (!condition) throw FatalCheck(message);
}

}  // namespace qmr

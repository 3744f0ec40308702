#include "qmr/core/io_error.h"

#include <cstring>

namespace qmr {

IoError IoError::os(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return IoError(Kind::Os, errnum, std::string(text));
}

std::string IoError::to_string() const {
    if (kind_ == Kind::Os) return msg_ + " (os error " + std::to_string(errno_) + ")";
    return msg_;
}

}  // namespace qmr

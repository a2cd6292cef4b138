/*
 * Flattens an error's cause chain into one line by walking the links from the outermost message
 * inwards.
 */
#include "base/error.h"

#include <cstring>

namespace ovrin {

std::string Error::text() const {
    std::string out = message_;
    for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
        // Empty messages add no separator: "open", "", "denied" gives "open: denied".
        if (!out.empty() && !c->message_.empty()) out += ": ";
        out += c->message_;
    }
    return out;
}

Error errnoError(const std::string& what, int err) {
    return Error(what, Error(std::strerror(err)));
}

}  // namespace ovrin

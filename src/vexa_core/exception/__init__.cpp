// vexa_core.exception
#include "vexa_core/binding/module.hpp"

namespace vexa_core::exception {

using namespace binding;

// Re-exports domain errors from the base module under the package name.
void exec(Module& m) {
    m.doc("Exception modules.");
    // Only five of the base module's classes come in. `UninitializedException` and
    // `NotFoundException` stay in `vexa_core.exception.base`.
    m.from_import("vexa_core.exception.base", {"VexaException", "DatabaseConnectionException", "InvalidClientException",
                                               "UnauthorizedException", "UserAlreadyExistsException"});
    m.all({"VexaException", "DatabaseConnectionException", "UnauthorizedException", "InvalidClientException",
           "UserAlreadyExistsException"});
}

}  // namespace vexa_core::exception

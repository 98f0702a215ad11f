// Wraps the body of an exported function in the host boundary.
#pragma once

#include <type_traits>

#include "base/host.h"

namespace zelmo {

// Runs `body` (callable as body(host::Session&)) inside host::run_entry.
// Lambdas passed here must capture by reference only, so that the frame of
// the exported function holds nothing that needs a destructor.
template <class Body>
void at_boundary(const char* entry, Body&& body) noexcept {
    using Callable = std::remove_reference_t<Body>;
    auto trampoline = [](void* context, host::Session& session) {
        (*static_cast<Callable*>(context))(session);
    };
    host::run_entry(entry, trampoline, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace zelmo

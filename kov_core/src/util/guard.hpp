#pragma once
// No exception crosses the library boundary: the operations the front end
// calls run their body through this, so that an exception unwinds (every
// owner releasing and wiping on the way) and ends as the Error that
// Error::from_current_exception makes of it.

#include <utility>

#include "kov_core/error.hpp"

namespace kov_core::util {

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return std::unexpected(Error::from_current_exception());
  }
}

}  // namespace kov_core::util

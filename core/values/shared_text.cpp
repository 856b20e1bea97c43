/*
 * Wraps the fixed anonymous identifier text in a new Did.
 */
#include "core/values/shared_text.hpp"

namespace kelvarn::core {

Did default_did() {
  return Did("did:vantid:anonymous");
}

}  // namespace kelvarn::core

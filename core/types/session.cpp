/*
 * Compiles the JSON value codec for session commit summaries here, once.
 */
#include "core/types/session.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<SessionCommitInfo>;

}  // namespace kelvarn::core::json

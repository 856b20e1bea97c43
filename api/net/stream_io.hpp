#pragma once
// The byte streams of the core, under the names the servers use.

#include "core/net/stream_io.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::api {

using core::ascii_lower;
using core::BufferedReader;
using core::ByteStream;
using core::close_gracefully;
using core::IoResult;
using core::is_valid_utf8;
using core::kCloseDrainTime;
using core::kMaxMessageSize;
using core::kReadBufferSize;
using core::make_error_code;
using core::MessageClaim;
using core::SocketStream;
using core::stream_category;
using core::StreamErrc;
using core::trim_white_space;

// The bytes that the values parsed from a message's `text` take beyond the
// text; nothing for a text too short for them to pass a connection's free
// bytes, however it is made up.
std::size_t parsed_estimate(std::string_view text);

}  // namespace kelvarn::api

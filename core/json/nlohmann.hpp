#pragma once
// nlohmann::json and nlohmann::ordered_json, compiled once, in nlohmann.cpp:
// their member functions, their iterators, their serializers (dump, and the
// printing of values in failed test expectations) and their parsers of text
// in a std::string or behind a char pointer (a std::string_view, a literal),
// with the value builders those parsers use. A unit that includes this header
// instead of <nlohmann/json.hpp> links to them instead of generating its own
// copies (seconds of compile time per unit).

#include <string>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11
namespace kelvarn::core::json::detail {
using NlohmannTextInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using NlohmannPointerInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace kelvarn::core::json::detail

// The pieces of one value type J, declared with EXTERN = extern and defined
// (in nlohmann.cpp) with EXTERN empty.
#define KELVARN_NLOHMANN_PIECES(EXTERN, J)                                                        \
  EXTERN template class nlohmann::detail::iter_impl<const J>;                                     \
  EXTERN template class nlohmann::detail::serializer<J>;                                          \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<J>;                                 \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<J>;                        \
  EXTERN template class nlohmann::detail::lexer<J,                                                \
                                                kelvarn::core::json::detail::NlohmannTextInput>;  \
  EXTERN template class nlohmann::detail::parser<J,                                               \
                                                 kelvarn::core::json::detail::NlohmannTextInput>; \
  EXTERN template class nlohmann::detail::lexer<                                                  \
      J, kelvarn::core::json::detail::NlohmannPointerInput>;                                      \
  EXTERN template class nlohmann::detail::parser<                                                 \
      J, kelvarn::core::json::detail::NlohmannPointerInput>;

KELVARN_NLOHMANN_PIECES(extern, nlohmann::json)
KELVARN_NLOHMANN_PIECES(extern, nlohmann::ordered_json)
#endif

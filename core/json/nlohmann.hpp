#pragma once
// nlohmann::json, compiled once, in nlohmann.cpp: its member functions, its
// const iterator, its serializer (dump, and the printing of values in failed
// test expectations) and its parser of std::string text. A unit that includes
// this header instead of <nlohmann/json.hpp> links to them instead of
// generating its own copies (seconds of compile time per unit).

#include <string>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11
namespace kelvarn::core::json::detail {
using NlohmannTextInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}  // namespace kelvarn::core::json::detail

extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              kelvarn::core::json::detail::NlohmannTextInput>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               kelvarn::core::json::detail::NlohmannTextInput>;
#endif

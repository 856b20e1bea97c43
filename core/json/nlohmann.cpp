#include "core/json/nlohmann.hpp"

template class nlohmann::basic_json<>;

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11
template class nlohmann::detail::iter_impl<const nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::json,
                                       kelvarn::core::json::detail::NlohmannTextInput>;
template class nlohmann::detail::parser<nlohmann::json,
                                        kelvarn::core::json::detail::NlohmannTextInput>;
#endif

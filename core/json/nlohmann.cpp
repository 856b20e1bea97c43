/*
 * Instantiates, once for the program, the nlohmann::json and ordered_json template code that
 * nlohmann.hpp declares extern.
 */
#include "core/json/nlohmann.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11
KELVARN_NLOHMANN_PIECES(, nlohmann::json)
KELVARN_NLOHMANN_PIECES(, nlohmann::ordered_json)
#endif

#include "core/json/nlohmann.hpp"

template class nlohmann::basic_json<>;

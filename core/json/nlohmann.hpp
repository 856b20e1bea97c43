#pragma once
// nlohmann::json, its member functions compiled once, in nlohmann.cpp: a unit
// that includes this header instead of <nlohmann/json.hpp> links to them
// instead of generating its own copies (seconds of compile time per unit).

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;

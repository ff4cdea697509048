#pragma once

// The declaration of a record's field table, for headers that declare records:
// the JSON library stays out of them. common/json/record.hpp defines the fields
// and reads and writes records through them.

#include <vector>

namespace fendrel::json {

template <typename R>
struct Field;

template <typename R>
using FieldTable = std::vector<Field<R>>;

}  // namespace fendrel::json

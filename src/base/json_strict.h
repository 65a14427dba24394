#pragma once
// The strict mode of the JSON field reader (JsonFields in json.h): a decoded object may hold only
// the keys its record declares.

#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zolmer::base {

// An error naming the first key of the object that matches none of the declared keys, exactly
// or ignoring ASCII case, as JsonFields matches them; nullopt when every key is declared or the
// value is no object.
std::optional<Error> JsonUnknownKey(const Json& object,
                                    std::initializer_list<std::string_view> declared);

}  // namespace zolmer::base

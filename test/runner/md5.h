// MD5 of a byte string as 32 lower-case hex digits: how script files compare long results.
#pragma once

#include <string>

namespace script {
std::string md5Hex(const std::string& data);
}

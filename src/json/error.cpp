// Full text of a JSON reading error.
#include "json/error.hpp"

namespace tarnwick::json {

std::string ReadError::text() const {
    std::string out;
    out.reserve(path.size() + message.size() + 40);
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace tarnwick::json

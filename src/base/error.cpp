// Error chains and their report layout.
#include "base/error.hpp"

#include <fmt/format.h>

namespace tarnwick {

// The new error's causes are this error's message followed by its own causes, so the chain stays
// outermost first; e.g. "b" with causes ["c"], wrapped under "a", gives message "a" and causes
// ["b", "c"].
Error Error::context(std::string outer) const {
    std::vector<std::string> chain_;
    chain_.reserve(causes.size() + 1);
    chain_.push_back(message);
    chain_.insert(chain_.end(), causes.begin(), causes.end());
    return Error(std::move(outer), std::move(chain_));
}

std::string Error::report() const {
    std::string out = message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    ";
        out += causes.front();
        return out;
    }
    // With two or more causes each gets a line, numbered from 0 with the index right-aligned in
    // five columns.
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes[i]);
    return out;
}

std::string Error::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace tarnwick
